#include "cmd/unit_files.h"

#include <gtest/gtest.h>

#include "cmd/errors.h"
#include "support/temp_dir.h"

namespace hux::cmd {
namespace {

TEST(UnitFiles, IsYAMLFile) {
  for (const char* yes : {"a.yaml", "a.yml", "A.YAML", "web.Yml", ".yaml", "x.tar.yml"}) {
    EXPECT_TRUE(isYAMLFile(yes)) << yes;
  }
  for (const char* no : {"a.yaml~", "yaml", "a.json", "a.yaml.bak", "dir.yaml/file", ""}) {
    EXPECT_FALSE(isYAMLFile(no)) << no;
  }
}

TEST(UnitFiles, FindConfigFile) {
  hux::testing::TempDir dir;
  const std::string d = dir.Mkdir("services.d");
  dir.Write("services.d/web.yaml", "");
  dir.Write("services.d/web.yml", "");
  dir.Write("services.d/db.yml", "");
  dir.Write("services.d/api.YAML", "");
  dir.Write("services.d/api.Yml", "");  // later in name order
  dir.Write("services.d/UP.yaml", "");
  dir.Mkdir("services.d/sub.yaml");  // any kind of entry counts

  struct Case {
    const char* name;
    std::string want;  // a file name in d, or "E:" and the error text
  };
  const Case cases[] = {
      {"web", "web.yaml"},
      {"db", "db.yml"},
      {"api", "api.YAML"},
      {"sub", "sub.yaml"},
      {"up", "E:not found: services.d 'up'"},  // stems compare case-sensitively
      {"nope", "E:not found: services.d 'nope'"},
      {"a/b", "E:not found: invalid name \"a/b\""},
      {"..", "E:not found: invalid name \"..\""},
      {"x..y", "E:not found: invalid name \"x..y\""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = findConfigFile(d, c.name);
    std::string text = got.ok() ? *got : "E:" + got.error().Text();
    EXPECT_EQ(text, c.want.rfind("E:", 0) == 0 ? c.want : d + "/" + c.want) << c.name;
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), ErrConfigNotFound())) << c.name;
    }
  }

  // An invalid name is refused before the directory is looked at; a missing
  // directory fails the listing.
  Result<std::string> got = findConfigFile(dir / "missing.d", "a/b");
  EXPECT_EQ(got.error().Text(), "not found: invalid name \"a/b\"");
  got = findConfigFile(dir / "missing.d", "web");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("failed to read directory: open ", 0), 0u);
  EXPECT_FALSE(Is(got.error(), ErrConfigNotFound()));
}

}  // namespace
}  // namespace hux::cmd
