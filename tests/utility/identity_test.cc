/*
 * Signs, verifies and hashes identity strings of the form name#key=value|key=value, using a real
 * key file on disk. Signing adds a signature= field to the text in place, verifying strips it
 * again, and uid2sid gives signed, unsigned and reordered forms of one identity the same session
 * id. Signing and verifying share the key file under XDG_CONFIG_HOME, so the fixture redirects
 * that variable before a test body runs. Some tests then damage or prewrite that file, and two
 * fork to compare results between processes.
 */
#include "vexa/utility/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace vexa::helper {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentity = "alice#im.module=fcitx5|im.name=vexa-pinyin";

// Each test gets its own configuration folder, so its key file is fresh.
class Identity : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX inside the string itself, so config_ can be built only afterwards.
  // The config folder is named here but not created, which lets the first signing start from
  // nothing.
  void SetUp() override {
    const char* scratch = getenv("VEXA_TEST_SCRATCH");
    std::string pattern = std::string(scratch ? scratch : "/tmp") + "/identity.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    config_ = pattern + "/config";
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  // The parent of config_ is the mkdtemp folder, so the whole scratch tree goes. The error_code
  // overload keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::path(config_).parent_path(), ec);
  }
  std::string KeyPath() const { return config_ + "/vexa/identity.key"; }
  // Takes a copy because signing rewrites its argument. EXPECT is used since a fatal ASSERT cannot
  // appear in a function that returns a value.
  static std::string Signed(std::string identity) {
    EXPECT_EQ(signature_uid_with_comment(identity), kIdentityOk);
    return identity;
  }

  std::string config_;
};

TEST_F(Identity, SignVerifyRoundTripIsIdempotent) {
  for (std::string original : {std::string(kIdentity), std::string("bob")}) {
    const std::string tagged = Signed(original);
    // "bob" has no '#', so signing must bring one; kIdentity already has one and must not get a
    // second.
    EXPECT_EQ(std::count(tagged.begin(), tagged.end(), '#'), 1) << tagged;
    const size_t at = tagged.find("signature=");
    ASSERT_NE(at, std::string::npos);
    // 10 is the length of "signature=", which leaves 64 hex digits. For "bob" the field starts at
    // 4, and cutting at 3 drops the separator too.
    EXPECT_EQ(tagged.size() - at - 10, 64u);
    EXPECT_EQ(tagged.substr(0, at - 1), original);

    EXPECT_EQ(Signed(tagged), tagged);
    std::string checked = tagged;
    EXPECT_EQ(verify_uid_with_comment(checked), kIdentityOk);
    EXPECT_EQ(checked, original);
  }
}

TEST_F(Identity, TamperingIsRefusedAndLeavesTheTextAlone) {
  const std::string tagged = Signed(kIdentity);
  const std::string tag = tagged.substr(tagged.find("signature="));
  std::string flipped = tagged;
  // Choosing between two digits guarantees a real change while the length stays valid.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // In turn: another name, a changed, dropped, added and reordered field, a wrong digit, a doubled
  // tag, a tag of 63 digits, no tag and an empty one. Reordering breaks the tag although uid2sid
  // treats both orders as one identity.
  const std::string cases[] = {
      "mallory#im.module=fcitx5|im.name=vexa-pinyin|" + tag,
      "alice#im.module=fcitx4|im.name=vexa-pinyin|" + tag,
      "alice#im.name=vexa-pinyin|" + tag,
      "alice#im.module=fcitx5|im.name=vexa-pinyin|extra=1|" + tag,
      "alice#im.name=vexa-pinyin|im.module=fcitx5|" + tag,
      flipped,
      tagged + "|" + tag,
      tagged.substr(0, tagged.size() - 1),
      kIdentity,
      std::string(kIdentity) + "|signature=",
  };
  for (const std::string& text : cases) {
    std::string copy = text;
    EXPECT_EQ(verify_uid_with_comment(copy), kIdentityRefused) << text;
    EXPECT_EQ(copy, text);
  }
  std::string copy = tagged;
  // The text carries a correct tag, so only the extra arguments can cause these refusals.
  EXPECT_EQ(verify_uid_with_comment(copy, 2), kIdentityRefused);
  EXPECT_EQ(signature_uid_with_comment(copy, 1, 1, 7), kIdentityRefused);
  EXPECT_EQ(copy, tagged);
}

TEST_F(Identity, KeyFileIsPrivateAndUnsafeKeyFilesAreRefused) {
  const std::string tagged = Signed(kIdentity);
  struct stat st {};
  // lstat examines the entry itself, so a symbolic link would not pass as a regular file. The
  // 07777 mask also exposes setuid, setgid and sticky bits.
  ASSERT_EQ(lstat(KeyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat((config_ + "/vexa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string saved = KeyPath() + ".saved";
  fs::copy_file(KeyPath(), saved);
  // Signing must report the key as missing and leave the text as it was, not replace the bad file
  // with a new key. For verifying, any result but kIdentityOk will do.
  auto expect_refused = [&](const char* what) {
    std::string text = kIdentity;
    EXPECT_EQ(signature_uid_with_comment(text), kIdentityKeyMissing) << what;
    EXPECT_EQ(text, kIdentity) << what;
    std::string copy = tagged;
    EXPECT_NE(verify_uid_with_comment(copy), kIdentityOk) << what;
  };

  ASSERT_EQ(chmod(KeyPath().c_str(), 0644), 0);
  expect_refused("mode 0644");

  fs::remove(KeyPath());
  // The link leads to a copy of the right key, so the refusal must come from the link and not from
  // the content.
  fs::create_symlink(saved, KeyPath());
  expect_refused("symbolic link");

  fs::remove(KeyPath());
  fs::create_directory(KeyPath());
  expect_refused("folder");

  fs::remove(KeyPath());
  // Only root can give a file away. Root can also read it whoever owns it, so the refusal has to
  // rest on the owner.
  if (geteuid() == 0) {
    fs::copy_file(saved, KeyPath());
    ASSERT_EQ(chmod(KeyPath().c_str(), 0600), 0);
    ASSERT_EQ(chown(KeyPath().c_str(), 65534, 65534), 0);
    expect_refused("other owner");
    fs::remove(KeyPath());
  }

  // The original key, back in place, verifies the old tag again.
  fs::copy_file(saved, KeyPath());
  ASSERT_EQ(chmod(KeyPath().c_str(), 0600), 0);
  std::string copy = tagged;
  EXPECT_EQ(verify_uid_with_comment(copy), kIdentityOk);
}

// The folder is fresh, so no key exists when the children start and each may try to create it.
TEST_F(Identity, ProcessesCreatingTheKeyAtOnceAgreeOnIt) {
  constexpr int kChildren = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string text = kIdentity;
      // The exit code carries the result, since a failed expectation in a child would not reach
      // the parent. _exit skips the test runner's own cleanup.
      _exit(signature_uid_with_comment(text) == kIdentityOk ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All children must have ended before the folder is counted, or one still at work could own an
  // extra file.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Every child signed with the one key that is now on disk.
  std::string text = Signed(kIdentity);
  EXPECT_EQ(verify_uid_with_comment(text), kIdentityOk);
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(config_ + "/vexa")) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

// The tag and the session id against digests computed elsewhere (HMAC-SHA256
// with the key 00 01 .. 1f, SHA-256), in one block and across blocks.
TEST_F(Identity, TagsAndSessionIdsMatchKnownDigests) {
  // The known key has to be in place before the first signing, which would otherwise create a key
  // of its own.
  ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((config_ + "/vexa").c_str(), 0700), 0);
  const int fd = open(KeyPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(write(fd, key, sizeof key), static_cast<ssize_t>(sizeof key));
  close(fd);
  // SHA-256 works on 64-byte blocks: kIdentity has 42 characters, the other texts here and below
  // 70 and 145.
  const struct {
    std::string identity, tag;
  } tags[] = {
      {kIdentity, "64a7c3c6d8890ad1d2afa83a28d7422f6cb25adb8920005e1012ec5b2ffbe21c"},
      {std::string(70, 'b'), "144a1c3bf18f41e9ef918580110b399b1349ca7e8a391f7aa7a240f20bb7ce3c"},
  };
  for (const auto& c : tags) {
    const std::string tagged = Signed(c.identity);
    EXPECT_EQ(tagged.substr(tagged.size() - 64), c.tag) << c.identity;
  }
  const struct {
    std::string identity, sid;
  } sids[] = {
      {kIdentity, "8b3ae370193491bfc8ac543585fd0eafafc70a168f454431f4eaf004247e16a8"},
      {std::string(kIdentity) + "|z=" + std::string(100, 'x'),
       "0a74049afb98e7ca1fcef6ff2f1fc617f8684a6e46bf528f5127cd1f88dca1ba"},
  };
  for (const auto& c : sids) {
    std::string sid;
    ASSERT_EQ(uid2sid(c.identity, sid), 0);
    EXPECT_EQ(sid, c.sid) << c.identity;
  }
}

TEST_F(Identity, SessionIdIsOneForAllFormsOfAnIdentityAndInEveryProcess) {
  std::string sid;
  ASSERT_EQ(uid2sid(kIdentity, sid), 0);
  EXPECT_EQ(sid.size(), 64u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Neither the tag nor the order of the fields may influence the id.
  for (const std::string& form :
       {Signed(kIdentity), std::string("alice#im.name=vexa-pinyin|im.module=fcitx5")}) {
    std::string other;
    ASSERT_EQ(uid2sid(form, other), 0);
    EXPECT_EQ(other, sid) << form;
  }
  std::string different;
  ASSERT_EQ(uid2sid("alice#im.module=fcitx4|im.name=vexa-pinyin", different), 0);
  EXPECT_NE(different, sid);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string child;
    uid2sid(kIdentity, child);
    // 64 bytes are within what a pipe writes atomically, so the parent's single read gets the
    // whole id.
    const ssize_t n = write(fds[1], child.data(), child.size());
    _exit(n == static_cast<ssize_t>(child.size()) ? 0 : 1);
  }
  // Without this the parent would hold a write end itself, and read would block forever if the
  // child died without writing.
  close(fds[1]);
  char buffer[128] = {};
  const ssize_t n = read(fds[0], buffer, sizeof(buffer));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), sid);
}

}  // namespace
}  // namespace vexa::helper
