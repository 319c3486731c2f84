// engine_context_key: one key per identity, whatever its signature or pair order.
#include "vexa/engine/context_key.h"

#include <gtest/gtest.h>

#include <string>

#include "vexa/utility/identity.h"

namespace is::engine {
namespace {

// Checks that engine_context_key gives one spelling to identities that mean the same. A table
// compares plain inputs with literal keys, then a signed identity is compared with its unsigned
// form and a very long one with its own text.
TEST(EngineContextKey, NormalisesTheIdentity) {
  struct Case {
    std::string identity, key;
  };
  // Pairs come out sorted, the signature and empty pairs are dropped, and unix_domain=force.sid is
  // added if absent: "alice#im.module=fcitx5|" loses its trailing bar before the pair is joined
  // on. Only the first '#' separates, so "a#b#c=d" keeps "b#c=d" as one pair.
  const Case cases[] = {
      {"alice", "alice#unix_domain=force.sid"},
      {"alice#", "alice#unix_domain=force.sid"},
      {"alice#im.name=vexa|im.module=fcitx5",
       "alice#im.module=fcitx5|im.name=vexa|unix_domain=force.sid"},
      {"alice#im.module=fcitx5|", "alice#im.module=fcitx5|unix_domain=force.sid"},
      {"alice#unix_domain=force.sid|b=2|a=1", "alice#a=1|b=2|unix_domain=force.sid"},
      {"alice#a=1|signature=abc", "alice#a=1|unix_domain=force.sid"},
      // A text that names the pair anywhere keeps it where it is.
      {"alice#x=unix_domain=force.sid", "alice#x=unix_domain=force.sid"},
      {"a#b#c=d", "a#b#c=d|unix_domain=force.sid"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_context_key(c.identity), c.key) << c.identity;

  // The two texts differ in both signature and pair order, yet must give equal keys.
  std::string signed_form = "bob#im.module=fcitx5|im.name=vexa";
  ASSERT_EQ(vexa::helper::signature_uid_with_comment(signed_form), 0);
  EXPECT_EQ(engine_context_key(signed_form),
            engine_context_key("bob#im.name=vexa|im.module=fcitx5"));
  // A value of 20000 characters must come through uncut, with only the domain pair added.
  std::string long_identity = "carol#k=" + std::string(20000, 'v');
  EXPECT_EQ(engine_context_key(long_identity), long_identity + "|unix_domain=force.sid");
}

}  // namespace
}  // namespace is::engine
