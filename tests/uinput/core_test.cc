// The key table, the token and the secret file's form.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "keymap.h"
#include "secret.h"
#include "token.h"

namespace vexa::uinput {
namespace {

TEST(KeymapTest, MapsTheTableAndNothingElse) {
  // Samples of the table, with rows that must give 0: virtual keys without a Linux code and values
  // outside 0 to 255. The lowest int is written as a subtraction because 2147483648 does not fit
  // in an int.
  struct Row {
    int vk;
    int code;
  } rows[] = {{8, 14},   {9, 15},   {13, 28},   {16, 42},   {19, 119}, {20, 58},
              {27, 1},   {32, 57},  {33, 104},  {36, 102},  {37, 105}, {40, 108},
              {45, 110}, {46, 111}, {48, 11},   {49, 2},    {57, 10},  {65, 30},
              {77, 50},  {90, 44},  {96, 82},   {97, 79},   {105, 73}, {106, 55},
              {107, 78}, {109, 74}, {110, 83},  {111, 98},  {112, 59}, {121, 68},
              {122, 87}, {123, 88}, {124, 183}, {135, 194}, {144, 69}, {145, 70},
              {160, 42}, {161, 54}, {162, 29},  {163, 97},  {164, 56}, {165, 100},
              {186, 39}, {192, 41}, {219, 26},  {222, 40},  {91, 0},   {92, 0},
              {108, 0},  {0, 0},    {255, 0},   {-1, 0},    {256, 0},  {-2147483647 - 1, 0}};
  for (const Row& row : rows) EXPECT_EQ(row.code, LinuxKeyCode(row.vk)) << row.vk;
  // The total catches keys that the rows do not list: one added to the table or lost from it
  // changes the 114.
  int keys = 0;
  for (int vk = 0; vk < 256; ++vk) keys += LinuxKeyCode(vk) != 0;
  EXPECT_EQ(114, keys);
}

TEST(TokenTest, IsFnv1aOfSecretColonMinute) {
  // Published FNV-1a 64 test vectors.
  EXPECT_EQ(0xcbf29ce484222325ull, Fnv1a64(""));
  EXPECT_EQ(0xaf63dc4c8601ec8cull, Fnv1a64("a"));
  EXPECT_EQ(0x85944171f73967e8ull, Fnv1a64("foobar"));
  // Sixteen hexadecimal digits and the terminating null.
  char expected[17];
  snprintf(expected, sizeof expected, "%016llx",
           static_cast<unsigned long long>(Fnv1a64("s3cret:28333333")));
  EXPECT_EQ(expected, TokenForMinute("s3cret", 28333333));
  // Leading zeros are kept.
  for (int64_t minute = 0; minute < 2000; ++minute)
    ASSERT_EQ(16u, TokenForMinute("x", minute).size());
}

// Integer division rounds towards zero, which would put second -1 in minute 0. The minute must
// round down instead, so -1 to -60 belong to minute -1 and -61 to minute -2.
TEST(TokenTest, MinutesRoundDown) {
  struct Row {
    int64_t seconds, minute;
  } rows[] = {{0, 0}, {59, 0}, {60, 1}, {1700000000, 28333333}, {-1, -1}, {-60, -1}, {-61, -2}};
  for (const Row& row : rows) EXPECT_EQ(row.minute, MinuteOf(row.seconds)) << row.seconds;
}

TEST(TokenTest, AcceptsThisAndThePreviousMinute) {
  const int64_t now = 1700000000;  // 20 s into minute 28333333
  const std::string secret(kDefaultSecret);
  // Only the current minute and the one before it are accepted; two minutes back and one minute
  // ahead are both refused.
  EXPECT_TRUE(TokenAccepted(secret, TokenForMinute(secret, 28333333), now));
  EXPECT_TRUE(TokenAccepted(secret, TokenForMinute(secret, 28333332), now));
  EXPECT_FALSE(TokenAccepted(secret, TokenForMinute(secret, 28333331), now));
  EXPECT_FALSE(TokenAccepted(secret, TokenForMinute(secret, 28333334), now));
  EXPECT_FALSE(TokenAccepted(secret, TokenForMinute("other", 28333333), now));
  EXPECT_FALSE(TokenAccepted(secret, "", now));
  // This has the length of a real token, so length alone must not be enough.
  EXPECT_FALSE(TokenAccepted(secret, std::string(16, '\0'), now));
}

TEST(SecretTest, FileHoldsSixtyFourLowerCaseDigits) {
  const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // One newline at the end is allowed and nothing else around the digits. The row with 63 digits
  // and a newline is 64 bytes long, so it shows that the newline does not count as a digit.
  struct Row {
    std::string content;
    bool ok;
  } rows[] = {{digits, true},
              {digits + "\n", true},
              {digits + "\n\n", false},
              {digits + " ", false},
              {digits.substr(1), false},
              {digits.substr(1) + "\n", false},
              {"0123456789ABCDEF" + digits.substr(16), false},
              {"", false},
              {std::string(64, 'g'), false}};
  for (const Row& row : rows) {
    std::string secret;
    EXPECT_EQ(row.ok, ParseSecretFile(row.content, secret)) << row.content;
    // The output is checked only on success; what it holds after a refusal is left open.
    if (row.ok) {
      EXPECT_EQ(digits, secret);
    }
  }
  // The built-in secret has to pass the same check of form as other secret texts.
  EXPECT_TRUE(IsSecretText(kDefaultSecret));
}

TEST(SecretTest, PathFollowsTheApplicationFolder) {
  // The slash at the end of the folder must not be doubled in the path.
  setenv("VEXA_APP_DIR", "/srv/vexa/", 1);
  EXPECT_EQ("/srv/vexa/etc/uinput/secret", SecretFilePath());
  // A variable that is set but empty counts as not set, so the built-in folder is used.
  setenv("VEXA_APP_DIR", "", 1);
  EXPECT_EQ(std::string(VEXA_APP_DIR_DEFAULT) + "/etc/uinput/secret", SecretFilePath());
  // A missing file is a status of its own, and the caller still gets a usable secret, the default
  // one.
  const SecretLoad absent = LoadSecret("/nonexistent/vexa/secret");
  EXPECT_EQ(SecretLoad::Status::kAbsent, absent.status);
  EXPECT_EQ(kDefaultSecret, absent.secret);
}

}  // namespace
}  // namespace vexa::uinput
