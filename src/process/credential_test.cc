/*
 * Checks credential resolution against the real user and group databases of the machine, and
 * ParseID at the edges of its ranges. The two resolution tests run tables of cases through one
 * loop, with the failing input in the message.
 */
#include "process/credential.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace hux::process {
namespace {

// Needs "nobody" and "nogroup" with ID 65534 and "root" with ID 0 in the system's databases; where
// they differ, these rows fail.
TEST(ResolveCredentialTest, Resolves) {
  struct Case {
    std::string user, group;
    uint32_t uid, gid;
  };
  const uint32_t me = static_cast<uint32_t>(getuid());
  const Case cases[] = {
      {"nobody", "", 65534, 65534},   // a name: its ID and primary group
      {"0", "1234", 0, 1234},         // a numeric group need not exist
      {"", "1234", me, 1234},         // no user: the daemon's real user ID
      {"root", "nogroup", 0, 65534},  // a group name
      {"65534", "", 65534, 65534},    // a numeric user: looked up for its group
  };
  for (const Case& c : cases) {
    Result<Credential> r = ResolveCredential(c.user, c.group);
    ASSERT_TRUE(r.ok()) << c.user << "/" << c.group << ": " << r.error().Text();
    EXPECT_EQ(r->Uid, c.uid) << c.user << "/" << c.group;
    EXPECT_EQ(r->Gid, c.gid) << c.user << "/" << c.group;
  }
}

TEST(ResolveCredentialTest, Errors) {
  struct Case {
    std::string user, group;
    // A reference is enough, as the sentinels are statics that outlive the table.
    const Error& sentinel;
    std::string text;
  };
  // "4000000000" fits 32 bits, so it fails only at the lookup, whereas "99999999999999999999"
  // exceeds 64 bits and is invalid rather than out of range. "-1" goes to the name lookup because
  // of its sign. The explicit length 6 keeps the NUL byte and the "x" behind it in the string.
  const Case cases[] = {
      {"", "", ErrNoCredentialSpecified(), "resolve credential: no credential specified"},
      {"4294967296", "", ErrNumericIDOutOfRange(),
       "resolve user \"4294967296\": numeric ID out of range: 4294967296"},
      {"99999999999999999999", "", ErrInvalidNumericID(),
       "resolve user \"99999999999999999999\": invalid numeric ID: \"99999999999999999999\""},
      {"-1", "", ErrInvalidUserSpecification(),
       "resolve user \"-1\": invalid user specification: \"-1\""},
      {"4000000000", "", ErrInvalidUserSpecification(),
       "resolve user \"4000000000\": invalid user specification: \"4000000000\""},
      {"no-such-user-here", "", ErrInvalidUserSpecification(),
       "resolve user \"no-such-user-here\": invalid user specification: \"no-such-user-here\""},
      {"", "no-such-group-here", ErrInvalidGroupSpecification(),
       "resolve group \"no-such-group-here\": invalid group specification: "
       "\"no-such-group-here\""},
      {"", "4294967296", ErrNumericIDOutOfRange(),
       "resolve group \"4294967296\": invalid group specification: numeric ID out of range: "
       "4294967296"},
      {std::string("root\0x", 6), "", ErrInvalidUserSpecification(),
       "resolve user \"root\\x00x\": invalid user specification: \"root\\x00x\""},
  };
  for (const Case& c : cases) {
    Result<Credential> r = ResolveCredential(c.user, c.group);
    // Must stop the test on success, since the next lines read the error.
    ASSERT_FALSE(r.ok()) << c.user << "/" << c.group;
    EXPECT_TRUE(Is(r.error(), c.sentinel)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

// The last case is 2^63, one more than a signed 64-bit value holds, so it is invalid, while
// 4294967296 parses and is only out of range.
TEST(ParseIDTest, Bounds) {
  EXPECT_EQ(*ParseID("0"), 0u);
  EXPECT_EQ(*ParseID("4294967295"), 4294967295u);
  EXPECT_EQ(*ParseID("+7"), 7u);
  EXPECT_TRUE(Is(ParseID("4294967296").error(), ErrNumericIDOutOfRange()));
  EXPECT_TRUE(Is(ParseID("-5").error(), ErrNumericIDOutOfRange()));
  EXPECT_TRUE(Is(ParseID("").error(), ErrInvalidNumericID()));
  EXPECT_TRUE(Is(ParseID("1x").error(), ErrInvalidNumericID()));
  EXPECT_TRUE(Is(ParseID("9223372036854775808").error(), ErrInvalidNumericID()));
}

}  // namespace
}  // namespace hux::process
