// The context store and its id table.
#include "vexa/keyflow/context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"

namespace vexa::keyflow {
namespace {

using testing::LogCapture;
using Id = t_context_id::e_type;

// What one table row promises, expanded from the same table file the library uses.
struct Row {
  int id;
  const char* name;
  t_context_type type;
  // Needed apart from the values: a default of "" or 0 reads with code 0 and a row without one
  // with -1, though the output looks the same.
  bool has_default;
  std::vector<std::string> texts;  // string / strings defaults
  long long number = 0;            // int32 / boolean defaults
};

// The table names its types by bare words; the macro in TableRows pastes them onto Code_, so a new
// type word needs a constant here.
constexpr t_context_type Code_int32 = kContextInt32;
constexpr t_context_type Code_int32s = kContextInt32s;
constexpr t_context_type Code_int64 = kContextInt64;
constexpr t_context_type Code_string = kContextString;
constexpr t_context_type Code_strings = kContextStrings;
constexpr t_context_type Code_boolean = kContextBoolean;
constexpr t_context_type Code_context_id = kContextId;

Row MakeRow(int id, const char* name, t_context_type type) { return {id, name, type, false, {}}; }
Row MakeRow(int id, const char* name, t_context_type type, long long number) {
  Row r{id, name, type, true, {}};
  r.number = number;
  return r;
}
template <typename... S>
Row MakeRow(int id, const char* name, t_context_type type, const char* first, S... rest) {
  return {id, name, type, true, {first, rest...}};
}

const std::vector<Row>& TableRows() {
  // Built once, on the first call. __VA_OPT__ puts in the comma only when a row has defaults, so a
  // row ending at its type int32 becomes a three-argument call, and one with the default 6 a call
  // with four. Unnamed rows get a null name and the context id type.
  static const std::vector<Row> rows = {
#define VEXA_CONTEXT(id, name, type, ...) \
  MakeRow(id, #name, Code_##type __VA_OPT__(, ) __VA_ARGS__),
#define VEXA_CONTEXT_UNNAMED(id) MakeRow(id, nullptr, Code_context_id),
#include "vexa/keyflow/context_table.def"
#undef VEXA_CONTEXT
#undef VEXA_CONTEXT_UNNAMED
  };
  return rows;
}

void ExpectDefault(CKeyFlowContext& store, const Row& row) {
  const Id id = static_cast<Id>(row.id);
  // Reading an id without a value returns -1 and still sets the output to its empty value. The
  // cases below therefore start from some other value, so an output left alone is noticed.
  const int expected_code = row.has_default ? 0 : -1;
  switch (row.type) {
    case kContextInt32: {
      int v = 77;
      EXPECT_EQ(store.acquire_int32_value(id, v), expected_code);
      EXPECT_EQ(v, row.has_default ? row.number : 0);
      break;
    }
    case kContextBoolean: {
      // The start is the opposite of what is expected: a default of true starts as false, and a
      // default of false or no default (number 0) starts as true.
      bool v = !row.number;
      EXPECT_EQ(store.acquire_boolean_value(id, v), expected_code);
      EXPECT_EQ(v, row.has_default && row.number != 0);
      break;
    }
    case kContextString: {
      const char* v = nullptr;
      EXPECT_EQ(store.acquire_string_value(id, v), expected_code);
      // Even without a value the store must hand out an empty text and not null, or building the
      // string below would be undefined.
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(std::string(v), row.has_default ? row.texts.at(0) : "");
      break;
    }
    case kContextStrings: {
      // The old element must vanish: reading replaces the caller's vector and does not append to
      // it.
      std::vector<std::string> v = {"stale"};
      EXPECT_EQ(store.acquire_strings_value(id, v), expected_code);
      EXPECT_EQ(v, row.texts);
      break;
    }
    case kContextInt32s: {
      // Here and for int64 and context ids the expected output is fixed, so a table row that gave
      // one of these types a real default would need this check extended.
      std::vector<int> v = {9};
      EXPECT_EQ(store.acquire_int32s_value(id, v), expected_code);
      EXPECT_TRUE(v.empty());
      break;
    }
    case kContextInt64: {
      int64_t v = 5;
      EXPECT_EQ(store.acquire_int64_value(id, v), expected_code);
      EXPECT_EQ(v, 0);
      break;
    }
    case kContextId: {
      Id v = t_context_id::allow_modal;
      EXPECT_EQ(store.acquire_context_id_value(id, v), expected_code);
      EXPECT_EQ(v, t_context_id::none);
      break;
    }
  }
}

TEST(ContextTable, EveryRowIsServedByNameTypeAndDefault) {
  const auto& rows = TableRows();
  // The counts pin the table: 192 rows with ids 1 to 192, of which two have no name, leaving 190
  // different names. Adding a named row means changing both.
  ASSERT_EQ(rows.size(), 192u);
  CKeyFlowContext store;
  std::set<std::string> names;
  for (size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.id, static_cast<int>(k) + 1) << "rows must be in id order without gaps";
    const Id id = static_cast<Id>(row.id);
    EXPECT_EQ(store.type(id), row.type);
    EXPECT_EQ(store.empty(id), !row.has_default);
    const char* name = ContextID2Name(id);
    if (row.name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, row.name);
      EXPECT_EQ(Name2ContextID(name), id);
      names.insert(name);
    }
    ExpectDefault(store, row);
  }
  EXPECT_EQ(names.size(), 190u);
}

TEST(ContextTable, HandCheckedRows) {
  CKeyFlowContext store;
  int pagesize = 0;
  // The expected values here are written out by hand; the test above takes its own from the table
  // file and would not notice a changed default.
  EXPECT_EQ(store.acquire_int32_value(t_context_id::config_pagesize, pagesize), 0);
  EXPECT_EQ(pagesize, 6);
  EXPECT_EQ(t_context_id::config_pagesize, 31);
  EXPECT_EQ(t_context_id::current_mode, 117);
  EXPECT_EQ(t_context_id::supported_modals, 190);
  EXPECT_EQ(t_context_id::state_flow_enum, 177);

  const char* text = "x";
  // Both reads give an empty text and only the code tells them apart: current_mode has no value,
  // config_last_language has the value "".
  EXPECT_EQ(store.acquire_string_value(t_context_id::current_mode, text), -1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(store.acquire_string_value(t_context_id::config_last_language, text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(store.acquire_string_value(static_cast<Id>(70), text), 0);
  EXPECT_STREQ(text, " ");
  EXPECT_EQ(store.acquire_string_value(static_cast<Id>(176), text), 0);
  EXPECT_STREQ(text, "idle");

  std::vector<std::string> modes;
  EXPECT_EQ(store.acquire_strings_value(static_cast<Id>(49), modes), 0);
  EXPECT_EQ(modes, (std::vector<std::string>{"kb_zh_cn_pc_wubi", "kb_zh_cn_touch_wubi",
                                             "kb_zh_cn_wubi_v3"}));
  bool flag = false;
  EXPECT_EQ(store.acquire_boolean_value(static_cast<Id>(192), flag), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(store.type(static_cast<Id>(6)), kContextId);
  EXPECT_TRUE(store.empty(static_cast<Id>(110)));
}

TEST(ContextTable, NameLookupIsExact) {
  EXPECT_EQ(Name2ContextID("config_pagesize"), 31);
  for (const char* miss : {"Config_pagesize", "config_pagesize ", "", "config_page"})
    EXPECT_EQ(Name2ContextID(miss), t_context_id::none) << miss;
  EXPECT_EQ(Name2ContextID(nullptr), t_context_id::none);
}

TEST(ContextTable, NamesOfUnnamedAndOutsideIds) {
  LogCapture log;
  // Inside the table a missing name is normal and stays silent; end, which is 193, lies past the
  // last row and is logged.
  EXPECT_EQ(ContextID2Name(static_cast<Id>(6)), nullptr);
  EXPECT_EQ(ContextID2Name(static_cast<Id>(110)), nullptr);
  EXPECT_EQ(log.Lines().size(), 0u);
  EXPECT_EQ(ContextID2Name(t_context_id::end), nullptr);
  EXPECT_EQ(log.Count("context id: [193] error"), 1);
}

TEST(ContextStore, WritesReadsAndRemoval) {
  CKeyFlowContext store;
  // Removing does not bring the default back: the id then reads as -1 and 0, while its type, which
  // belongs to the table, stays.
  store.remove(t_context_id::config_pagesize);
  int v = 9;
  EXPECT_EQ(store.acquire_int32_value(t_context_id::config_pagesize, v), -1);
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(store.empty(t_context_id::config_pagesize));
  EXPECT_EQ(store.type(t_context_id::config_pagesize), kContextInt32);

  const Id list = t_context_id::result_candidate_pinyin;
  EXPECT_TRUE(store.empty(list));
  EXPECT_EQ(store.push_back_strings_value(list, "a"), 0);
  EXPECT_FALSE(store.empty(list));
  EXPECT_EQ(store.push_back_strings_value(list, "b"), 0);
  std::vector<std::string> got;
  EXPECT_EQ(store.acquire_strings_value(list, got), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  std::vector<int> ints = {1, 2};
  EXPECT_EQ(store.acquire_int32s_value(t_context_id::current_submodekeys, ints), -1);
  EXPECT_TRUE(ints.empty());
  EXPECT_EQ(store.push_back_int32s_value(t_context_id::current_submodekeys, 4), 0);
  EXPECT_EQ(store.acquire_int32s_value(t_context_id::current_submodekeys, ints), 0);
  EXPECT_EQ(ints, std::vector<int>{4});

  EXPECT_EQ(store.rewrite_int64_value(t_context_id::last_timestamp, 1LL << 40), 0);
  int64_t big = 0;
  EXPECT_EQ(store.acquire_int64_value(t_context_id::last_timestamp, big), 0);
  EXPECT_EQ(big, 1LL << 40);
}

TEST(ContextStore, StoresDoNotShareValues) {
  CKeyFlowContext a;
  CKeyFlowContext b;
  // Store b exists before these writes and c is made after them, so the test covers both a store
  // already filled and the defaults a new one starts from.
  a.rewrite_string_value(t_context_id::current_mode, "kb_en_26key");
  a.push_back_strings_value(static_cast<Id>(49), "extra");
  const char* text = nullptr;
  EXPECT_EQ(b.acquire_string_value(t_context_id::current_mode, text), -1);
  std::vector<std::string> modes;
  b.acquire_strings_value(static_cast<Id>(49), modes);
  EXPECT_EQ(modes.size(), 3u);
  CKeyFlowContext c;  // a fresh store still starts from the built-in defaults
  c.acquire_strings_value(static_cast<Id>(49), modes);
  EXPECT_EQ(modes.size(), 3u);
}

TEST(ContextStore, RefusedAccessLeavesOutputAndLogsBothIds) {
  CKeyFlowContext store;
  LogCapture log;
  // A refused call, -99, differs from a read without a value, -1: it leaves the output as it was.
  // A refused write must not disturb the stored 6 either.
  bool flag = true;
  EXPECT_EQ(store.acquire_boolean_value(t_context_id::config_pagesize, flag), -99);
  EXPECT_TRUE(flag);
  EXPECT_EQ(log.Count("ERROR: id: [31][config_pagesize], id: [31][config_pagesize] "), 1);
  EXPECT_EQ(store.rewrite_string_value(t_context_id::config_pagesize, "x"), -99);
  int v = 0;
  EXPECT_EQ(store.acquire_int32_value(t_context_id::config_pagesize, v), 0);
  EXPECT_EQ(v, 6);

  // Ids 0 and 193 have slots but are outside the table; ids without a slot are shown
  // as given and never read from memory they do not own.
  for (int id : {0, 193, -7, 500}) {
    SCOPED_TRACE(id);
    // Cleared for each id, since the count at the end is of this id's lines: the five calls must
    // log exactly two.
    log.Clear();
    int out = 42;
    EXPECT_EQ(store.acquire_int32_value(static_cast<Id>(id), out), -99);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(store.rewrite_context_id_value(static_cast<Id>(id), t_context_id::allow_modal), -99);
    EXPECT_EQ(store.type(static_cast<Id>(id)), 999);
    EXPECT_TRUE(store.empty(static_cast<Id>(id)));
    store.remove(static_cast<Id>(id));
    const std::string shown = "[" + std::to_string(id) + "][(none)]";
    EXPECT_EQ(log.Count("ERROR: id: " + shown + ", id: " + shown + " "), 2);
  }
}

// The switch is process-wide and goes on at most once, so each case runs in a fresh
// process (the threadsafe death-test style re-executes the test binary).
class AssertSwitch : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits 0 when the switch is on, 1 when it is off, as seen after one refused access.
[[noreturn]] void ProbeSwitch() {
  // Asking an int32 id for a boolean returns 0 only with the switch on. _Exit ends the child at
  // once, without destructors or exit handlers, so nothing else can alter the code.
  CKeyFlowContext store;
  bool flag = true;
  const int first = store.acquire_boolean_value(t_context_id::config_pagesize, flag);
  std::_Exit(first == 0 ? 0 : 1);
}

TEST_F(AssertSwitch, EnvironmentValues) {
  struct Case {
    const char* value;
    bool on;
  };
  // As the rows show, a leading 1 or t, or a start of "on", in either case turns the switch on; a
  // lone o, off and yes do not.
  const Case cases[] = {{"1", true},  {"10", true},   {"t", true},    {"TRUE", true},
                        {"On", true}, {"one", true},  {"ON", true},   {"", false},
                        {"0", false}, {"off", false}, {"yes", false}, {"o", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The variable is set in the child, so one value does not leak into the next case.
    EXPECT_EXIT(
        {
          setenv("VEXA_KEYFLOW_CONTEXT_ASSERT_ENABLED", c.value, 1);
          ProbeSwitch();
        },
        ::testing::ExitedWithCode(c.on ? 0 : 1), "");
  }
}

TEST_F(AssertSwitch, OnServesMismatchesAndSlottedExtras) {
  // The child cannot report expectations, so the results are gathered in ok and leave as the exit
  // code. Served mismatches use a value per type: writing the text x under config_pagesize leaves
  // its int32 6 as it was. The switch also opens the slots of ids 0 and 193, but 194 and -1 have
  // none and stay refused.
  EXPECT_EXIT(
      {
        setenv("VEXA_KEYFLOW_CONTEXT_ASSERT_ENABLED", "On", 1);
        CKeyFlowContext store;
        bool flag = true;
        bool ok = store.acquire_boolean_value(t_context_id::config_pagesize, flag) == 0 && !flag;
        ok &= store.rewrite_string_value(t_context_id::config_pagesize, "x") == 0;
        int v = 0;
        ok &= store.acquire_int32_value(t_context_id::config_pagesize, v) == 0 && v == 6;
        const char* text = nullptr;
        ok &= store.acquire_string_value(t_context_id::config_pagesize, text) == 0 &&
              std::string(text) == "x";
        ok &= store.type(t_context_id::config_pagesize) == kContextInt32;
        ok &= store.acquire_int32_value(t_context_id::end, v) == -1 && v == 0;
        ok &= store.type(t_context_id::none) == kContextId;
        ok &= store.acquire_int32_value(static_cast<Id>(194), v) == -99;
        ok &= store.type(static_cast<Id>(-1)) == 999;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AssertSwitch, SourcesAreExaminedOnlyAtTheFirstRefusal) {
  // The first refusal comes before either source is set up here and settles the switch as off; the
  // variable and the file added afterwards change nothing, hence exit code 1.
  EXPECT_EXIT(
      {
        CKeyFlowContext store;
        bool flag = true;
        store.acquire_boolean_value(t_context_id::config_pagesize, flag);
        setenv("VEXA_KEYFLOW_CONTEXT_ASSERT_ENABLED", "1", 1);
        const std::string dir = std::string(getenv("HOME")) + "/.config/vexa";
        mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/vexa.keyflow.context.assert.enable").put('\n');
        ProbeSwitch();
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(AssertSwitch, MarkerFileAndMissingHome) {
  // This child sets no variable, so the file has to turn the switch on.
  EXPECT_EXIT(
      {
        const std::string dir = std::string(getenv("HOME")) + "/.config/vexa";
        mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/vexa.keyflow.context.assert.enable").put('\n');
        ProbeSwitch();
      },
      ::testing::ExitedWithCode(0), "");
  // Without HOME there is no directory to look in; the probe must still exit normally, with the
  // switch off.
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        ProbeSwitch();
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(ContextDump, LinesByType) {
  CKeyFlowContext store;
  LogCapture log;
  // Ids are padded to three digits, and the type and value appear only when there is a value. An
  // id without one, such as current_mode, gives the short line.
  store.debug_by_context_id(t_context_id::config_pagesize);
  store.debug_by_context_id(static_cast<Id>(49));
  store.debug_by_context_id(t_context_id::current_mode);
  store.rewrite_int32s_value(t_context_id::current_submodekeys, {3, -1});
  store.debug_by_context_id(t_context_id::current_submodekeys);
  const std::vector<std::string> expected = {
      "keyflow context id: [031], name: [config_pagesize] has value, type is integer32, is "
      "not: [false], value is: [6] ",
      "keyflow context id: [049], name: [config_shortcut_key_clear_enter_modes] has value, type "
      "is strings, is not: [false], value is: [kb_zh_cn_pc_wubi, kb_zh_cn_touch_wubi, "
      "kb_zh_cn_wubi_v3] ",
      "keyflow context id: [117], name: [current_mode] has no value ",
      "keyflow context id: [122], name: [current_submodekeys] has value, type is integer32s, is "
      "not: [false], value is: [3, -1] ",
  };
  // Comparing the whole list also fixes the order and rules out extra lines; the blank at the end
  // of each belongs to the text.
  EXPECT_EQ(log.Lines(), expected);
}

}  // namespace
}  // namespace vexa::keyflow
