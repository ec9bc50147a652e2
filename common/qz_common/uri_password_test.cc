#include "qz_common/uri_password.h"

#include <gtest/gtest.h>

namespace qz_common {
namespace {

TEST(WithoutPasswordTest, HidesEveryFormOfPassword) {
  const struct {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"postgresql://qz:secret@dbhost:5432/qz", "postgresql://qz:***@dbhost:5432/qz"},
      {"postgresql://u:p@ss@h1:1,h2:2/db", "postgresql://u:***@h1:1,h2:2/db"},
      {"postgresql://h/db?user=u&password=s3&sslmode=require",
       "postgresql://h/db?user=u&password=***&sslmode=require"},
      {"postgresql://u:a@h/db?Password=b", "postgresql://u:***@h/db?Password=***"},
      {"host=h password='a b\\'c' user=u", "host=h password=*** user=u"},
      {"host=h password=ab cd user=u", "host=h password=*** user=u"},
      {"PASSWORD = x dbname=d", "PASSWORD = *** dbname=d"},
      // Nothing to hide.
      {"postgresql://qz@h/db", "postgresql://qz@h/db"},
      {"sqlite:/var/lib/qz/p.db", "sqlite:/var/lib/qz/p.db"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutPassword(c.uri), c.shown) << c.uri;
}

TEST(RedactPasswordsTest, NoPartOfAPasswordSurvivesInAParsersMessage) {
  // libpq quotes the whole text it could not read, or a word of it.
  EXPECT_EQ(RedactPasswords("missing \"=\" after \"POSTGRESQL://u:hunter2@h/db\" in connection "
                            "info string",
                            "POSTGRESQL://u:hunter2@h/db"),
            "missing \"=\" after \"POSTGRESQL://u:***@h/db\" in connection info string");
  EXPECT_EQ(RedactPasswords("invalid percent-encoded token: \"p@ss\"", "postgresql://u:p%40ss@h"),
            "invalid percent-encoded token: \"***\"");
  EXPECT_EQ(RedactPasswords("missing \"=\" after \"horse\" in connection info string",
                            "host=h password=battery horse staple"),
            "missing \"=\" after \"***\" in connection info string");
  EXPECT_EQ(RedactPasswords("it's a b'c here", "password='it\\'s a b\\'c'"), "*** here");
  // Text without the URI or a password stays as it is.
  EXPECT_EQ(RedactPasswords("could not connect", "postgresql://u:pw@h/db"), "could not connect");
  EXPECT_EQ(RedactPasswords("cannot open /tmp/x.db", "/tmp/x.db"), "cannot open /tmp/x.db");
}

}  // namespace
}  // namespace qz_common
