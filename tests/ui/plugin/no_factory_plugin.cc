// A shared library that is not a control plug-in: it lacks CreateControl.
extern "C" __attribute__((visibility("default"))) int NotAFactory() { return 1; }
