// Readers and writer of the double-pinyin scheme INI layouts.
#include "vexa/keyflow/features/shuangpin_map.h"

#include "vexa/trace/trace.h"

namespace vexa::keyflow {

// Each entry reads spelling=key, the reverse of how the maps are indexed. "type=default" is needed
// for the text to pass the type comparisons made on loaded schemes.
const char* const kBuiltinShuangPinScheme =
    "[Metadata]\n"
    "title=国标双拼\n"
    "type=default\n"
    "\n"
    "[ShengMu]\n"
    "sh=U\nzh=V\nch=I\n"
    "\n"
    "[YunMu]\n"
    "ia=Q\nua=Q\nuan=W\nvan=W\nen=R\nie=T\n"
    "iu=Y\nuai=Y\nuo=O\nou=P\niong=S\nong=S\n"
    "ian=D\nan=F\nang=G\neng=H\ning=J\nai=K\n"
    "in=L\ner=L\nvn=Z\nun=Z\nve=X\nue=X\nao=C\n"
    "v=V\nui=V\nei=B\niang=N\nuang=N\niao=M\n"
    "\n"
    "[OShengMuYunMu]\n"
    "a=AA\nai=AK\nan=AF\nang=AG\nao=AC\ne=AE\n"
    "ei=AB\ner=AL\nen=AR\neng=AH\no=AO\nou=AP\n";

namespace {

// Section names of one layout.
struct Layout {
  const char* metadata;
  const char* initials;
  const char* finals;
  const char* zero_initial;
};

constexpr Layout kDefaultLayout{"Metadata", "ShengMu", "YunMu", "OShengMuYunMu"};
constexpr Layout kSogouLayout{"metadata", "声母", "韵母", "零声母音节的韵母"};

// These options affect parsing and must be set before the load. Without multi-key support a name
// repeated in a section keeps just its last value, so one spelling cannot sit on two keys. Turning
// multi-line off keeps "<<<" in a value as ordinary text.
void PrepareIni(ShuangPinIni& ini) {
  ini.SetUnicode(true);
  ini.SetMultiKey(false);
  ini.SetMultiLine(false);
}

// Only the first byte of a value counts, so "sh=UV" reads as U. An empty value gives 0, which the
// decoder's range check later rejects.
char FirstChar(const char* value) { return value ? value[0] : 0; }

// Calls fn(key name, value) for every key of the section in key order.
template <typename Fn>
void ForEachKey(ShuangPinIni& ini, const char* section, Fn fn) {
  // The collected names point into the INI object's own storage, so they are usable only while it
  // is alive and unchanged.
  ShuangPinIni::TNamesDepend keys;
  ini.GetAllKeys(section, keys);
  for (const auto& key : keys) {
    const char* value = ini.GetValue(section, key.pItem, "");
    fn(key.pItem, value ? value : "");
  }
}

// Turns spelling=key around into maps indexed by key. "sh=U" becomes ShengMu['U'] = "sh", where a
// second initial on U would replace the first. Finals may share a key, so YunMu['N'] collects both
// "iang" and "uang". Zero-initial entries are indexed by the whole value: "ai=AK" is stored under
// "AK".
void ReadMaps(ShuangPinIni& ini, const Layout& layout, ShuangPinMap& map) {
  ForEachKey(ini, layout.initials,
             [&](const char* name, const char* value) { map.ShengMu[FirstChar(value)] = name; });
  ForEachKey(ini, layout.finals, [&](const char* name, const char* value) {
    map.YunMu[FirstChar(value)].push_back(name);
  });
  ForEachKey(ini, layout.zero_initial,
             [&](const char* name, const char* value) { map.OShengMuYunMu[value] = name; });
}

// Fills the caller's map and returns a copy of it. The map is not cleared first, so finals are
// appended to those it already holds; pass an empty one for a clean read.
ShuangPinMap ReadLayout(ShuangPinIni& ini, ShuangPinMap& map, bool sogou) {
  const Layout& layout = sogou ? kSogouLayout : kDefaultLayout;
  map.title = ini.GetValue(layout.metadata, "title", "");
  // The Sogou type is fixed by the chosen layout rather than read, so a type entry in such a file
  // has no effect.
  map.type = sogou ? "sogou" : ini.GetValue(layout.metadata, "type", "");
  map.removable = ini.GetBoolValue(layout.metadata, "removable", false);
  ReadMaps(ini, layout, map);
  return map;
}

// Reads a layout from whatever `load` put into the INI. On failure the trace
// names the kind of source ("file" or "data") and the source itself.
template <typename LoadFn>
ShuangPinMap Load(bool sogou, const char* kind, const char* source, LoadFn load) {
  ShuangPinIni ini;
  PrepareIni(ini);
  SI_Error rc = load(ini);
  // SimpleIni reports errors as negative codes. The caller then gets a freshly constructed map and
  // notices the failure by comparing its type.
  if (rc < 0) {
    VEXA_TRACE("Error: load ini %s error, code: [%d], ini %s: [%s] ", kind, (int)rc, kind,
               source ? source : "");
    return ShuangPinMap();
  }
  ShuangPinMap map;
  return ReadLayout(ini, map, sogou);
}

ShuangPinMap LoadFile(const char* path, bool sogou) {
  // A null path becomes an error code here, so it takes the same traced failure path as an
  // unreadable file.
  return Load(sogou, "file", path,
              [path](ShuangPinIni& ini) { return path ? ini.LoadFile(path) : SI_FILE; });
}

ShuangPinMap LoadString(const char* text, bool sogou) {
  return Load(sogou, "data", text,
              [text](ShuangPinIni& ini) { return text ? ini.LoadData(text) : SI_FAIL; });
}

// The null test comes first because building a std::string from a null pointer is undefined.
bool Is(const char* type, const char* expected) { return type && std::string(type) == expected; }

}  // namespace

// Writes entries back as spelling=key under the section names of the map's type, so the text can
// be parsed again with the same layout. A key with several finals gives one line for each: N
// yields "iang=N" and "uang=N". Entries follow the order of the maps, not that of the file they
// came from.
std::string ShuangPinMap::String() const {
  const Layout& layout = type == "sogou" ? kSogouLayout : kDefaultLayout;
  std::string out;
  out.append("[").append(layout.metadata).append("]\n");
  out.append("title=").append(title).append("\n");
  out.append("type=").append(type).append("\n");
  out.append("removable=").append(removable ? "true" : "false").append("\n");
  out.append("[").append(layout.initials).append("]\n");
  // append returns the string itself, so the trailing += adds the newline to out.
  for (const auto& [key, initial] : ShengMu) out.append(initial).append("=").append(1, key) += '\n';
  out.append("[").append(layout.finals).append("]\n");
  for (const auto& [key, finals] : YunMu) {
    for (const auto& final_ : finals) out.append(final_).append("=").append(1, key) += '\n';
  }
  out.append("[").append(layout.zero_initial).append("]\n");
  for (const auto& [keys, syllable] : OShengMuYunMu) {
    out.append(syllable).append("=").append(keys) += '\n';
  }
  return out;
}

// The caller's type selects the layout; the file is not probed for it. For any other type, or
// null, the path is not opened and a fresh map comes back.
ShuangPinMap LoadShuangPinMapByFilePath(const char* type, const char* path) {
  if (Is(type, "default")) return LoadDefaultShuangPinMapByFilePath(path);
  if (Is(type, "sogou")) return LoadSogouShuangPinMapByFilePath(path);
  return ShuangPinMap();
}

ShuangPinMap LoadShuangPinMapByString(const char* type, const char* text) {
  if (Is(type, "default")) return LoadDefaultShuangPinMapByString(text);
  if (Is(type, "sogou")) return LoadSogouShuangPinMapByString(text);
  return ShuangPinMap();
}

ShuangPinMap LoadDefaultShuangPinMapByFilePath(const char* path) { return LoadFile(path, false); }
ShuangPinMap LoadSogouShuangPinMapByFilePath(const char* path) { return LoadFile(path, true); }
ShuangPinMap LoadDefaultShuangPinMapByString(const char* text) { return LoadString(text, false); }
ShuangPinMap LoadSogouShuangPinMapByString(const char* text) { return LoadString(text, true); }

// For callers that load the INI themselves. PrepareIni is not applied here, so the parsing options
// have to be set on the object before its data is loaded.
ShuangPinMap LoadDefaultIniBySimpleIni(ShuangPinIni& ini, ShuangPinMap& map) {
  return ReadLayout(ini, map, false);
}

ShuangPinMap LoadSogouIniBySimpleIni(ShuangPinIni& ini, ShuangPinMap& map) {
  return ReadLayout(ini, map, true);
}

}  // namespace vexa::keyflow
