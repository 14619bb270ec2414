/*
 * Exercises the encoder alone, then the registry through both its methods and the free functions,
 * covering misses, null registries, random source failure, the revoke fence and parallel use. Each
 * registry test makes its own registry, so no tokens carry over between tests. The random source
 * is the one piece of state shared across the process, and the test that replaces it has to put it
 * back.
 */
#include "authtoken/authtoken.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hux::authtoken {
namespace {

TEST(Base64URL, KnownVectorsWithoutPadding) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The inputs cover remainders of zero, one and two bytes, both with and without full groups of
  // three before them.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters where URL-safe differs from standard base64.
      {"\xfb\xff\xbf", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBase64URL(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()),
              c.out);
  }
}

TEST(Registry, IssuedTokensAre43UrlSafeCharactersAndDistinct) {
  auto reg = NewRegistry();
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto tok = Issue(reg, "service", "web", "");
    ASSERT_TRUE(tok.ok()) << tok.error().Text();
    ASSERT_EQ(tok->size(), 43u);
    for (char c : *tok) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_')
          << *tok;
    }
    // insert reports false in second when the token was already in the set, so this catches a
    // repeat.
    EXPECT_TRUE(seen.insert(*tok).second);
  }
}

TEST(Registry, VerifyReturnsACopyThatOutlivesRevoke) {
  auto reg = NewRegistry();
  auto tok = Issue(reg, "hook", "10-setup.sh", "pre-init");
  ASSERT_TRUE(tok.ok());
  auto p = Verify(reg, *tok);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (Payload{"hook", "10-setup.sh", "pre-init"}));

  Revoke(reg, *tok);
  // p holds its own copy of the payload, so erasing the map entry leaves it intact.
  EXPECT_EQ(p->Name, "10-setup.sh");
  auto again = Verify(reg, *tok);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrTokenUnknown()));
  Revoke(reg, *tok);  // twice is harmless
}

TEST(Registry, UnknownTokensFail) {
  auto reg = NewRegistry();
  auto tok = Issue(reg, "timer", "backup", "");
  ASSERT_TRUE(tok.ok());
  // A near miss: the same 43 characters except the last, which becomes 'B' if it was 'A' and 'A'
  // otherwise, so it is sure to differ from the issued token.
  const std::string other = tok->substr(0, 42) + (tok->back() == 'A' ? 'B' : 'A');
  for (const std::string& t : {std::string(), std::string("nope"), other}) {
    auto p = Verify(reg, t);
    ASSERT_FALSE(p.ok()) << t;
    EXPECT_EQ(p.error().Text(), "authtoken: token unknown or revoked");
    EXPECT_TRUE(Is(p.error(), ErrTokenUnknown()));
  }
  Revoke(reg, "never-issued");
  // Revoking an unknown token must leave the issued one in place.
  EXPECT_TRUE(Verify(reg, *tok).ok());
}

TEST(Registry, NullRegistry) {
  Registry* none = nullptr;
  auto tok = Issue(none, "service", "web", "");
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().Text(), "authtoken: token registry disabled");
  EXPECT_TRUE(Is(tok.error(), ErrRegistryDisabled()));

  auto p = Verify(none, "anything");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "authtoken: token unknown or revoked");
  EXPECT_TRUE(Is(p.error(), ErrTokenUnknown()));

  Revoke(none, "anything");
  // Takes the shared_ptr overload, whose get() yields null and so reaches the same check as above.
  EXPECT_FALSE(Issue(std::shared_ptr<Registry>(), "a", "b", "").ok());
}

Error FailingRandom(unsigned char*, size_t) { return SysError("getrandom", ENOSYS); }

TEST(Registry, RandomFailureWrapsBothErrorsAndStoresNothing) {
  auto reg = NewRegistry();
  SetRandomSourceForTesting(FailingRandom);
  auto tok = reg->Issue("service", "web", "");
  // Restored before the first ASSERT, since a failing ASSERT returns from the test and would leave
  // the failing source in place for later ones.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(Is(tok.error(), ErrIssueFailed()));
  // The cause stays reachable through the wrapping, down to its errno value.
  EXPECT_TRUE(IsErrno(tok.error(), ENOSYS));
  EXPECT_EQ(tok.error().Text(),
            "authtoken: failed to issue token: " + SysError("getrandom", ENOSYS).Text());
  EXPECT_TRUE(reg->Issue("service", "web", "").ok());
}

TEST(Payload, JsonKeysInOrder) {
  // ordered_json keeps keys in insertion order, so the text follows the order used in to_json.
  nlohmann::ordered_json j = Payload{"hook", "h.sh", "init"};
  EXPECT_EQ(j.dump(), R"({"kind":"hook","name":"h.sh","stage":"init"})");
}

// The fence runs before a stored token is forgotten, while it still
// verifies; a revoke of a token that is not stored has nothing to order.
TEST(Registry, RevokeFenceRunsFirstForStoredTokens) {
  auto reg = NewRegistry();
  auto tok = Issue(reg, "hook", "h.sh", "init");
  ASSERT_TRUE(tok.ok());
  int calls = 0;
  bool valid_inside = false;
  reg->SetRevokeFence([&] {
    ++calls;
    // Verify takes the registry's lock on the thread that is revoking, so this relies on Revoke
    // calling the fence with that lock released.
    valid_inside = Verify(reg, *tok).ok();
  });
  Revoke(reg, *tok);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(valid_inside);
  EXPECT_FALSE(Verify(reg, *tok).ok());
  // Neither this token, now erased, nor the one below is stored, so Revoke returns before the
  // fence and calls stays at 1.
  Revoke(reg, *tok);
  Revoke(reg, "never issued");
  EXPECT_EQ(calls, 1);
  // nullptr becomes an empty function and clears the fence; the next Revoke still erases its token
  // but leaves calls at 1.
  reg->SetRevokeFence(nullptr);
  auto other = Issue(reg, "hook", "h.sh", "init");
  ASSERT_TRUE(other.ok());
  Revoke(reg, *other);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Verify(reg, *other).ok());
}

TEST(Registry, ConcurrentIssueVerifyRevoke) {
  auto reg = NewRegistry();
  std::vector<std::thread> threads;
  // Four threads each issue, verify and revoke 300 tokens in one registry. A thread checks only
  // its own tokens, so the expected results hold however the threads interleave.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&reg, t] {
      std::string name = "s";
      name += std::to_string(t);
      for (int i = 0; i < 300; ++i) {
        auto tok = Issue(reg, "service", name, "");
        ASSERT_TRUE(tok.ok());
        auto p = Verify(reg, *tok);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->Name, name);
        Revoke(reg, *tok);
        EXPECT_FALSE(Verify(reg, *tok).ok());
      }
    });
  }
  // The threads use reg by reference, so they must finish before it goes out of scope.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace hux::authtoken
