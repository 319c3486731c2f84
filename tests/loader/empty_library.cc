// Exports nothing a loader looks for.
extern "C" int loader_client_none_marker() { return 0; }
