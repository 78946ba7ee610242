/*
 * Checks that field access keeps empty fields while the splitters drop them and append.
 */
#include "Installer/Source/Foundation/Text/Fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Kestrune::Installer;

TEST(FieldsTest, DelimitedFields) {
  const char* fields[] = {"a", "b", "", "c", "", ""};
  // The text has three separators, so index 2 is a real empty field, while 4 and 5 lie past the
  // end and give the same empty text.
  for (std::size_t n = 0; n < 6; ++n) EXPECT_EQ(GetDelimitedField("a,b,,c", ',', n), fields[n]) << n;
  EXPECT_EQ(GetDelimitedField("", ',', 0), "");
  EXPECT_EQ(GetDelimitedField("a,", ',', 1), "");
}

TEST(FieldsTest, SplittingAppendsNonEmptySegments) {
  std::vector<std::string> list = {"kept"};
  // The returned 3 is the list's size, counting "kept", not the two segments added.
  EXPECT_EQ(SplitAt(";a;;b;", ';', list), 3u);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "a", "b"}));

  std::vector<std::string> components;
  EXPECT_EQ(SplitPath("\\\\server\\share\\", components), 2u);
  EXPECT_EQ(components, (std::vector<std::string>{"server", "share"}));
  components.clear();
  EXPECT_EQ(SplitPath("C:/Games\\Ryn//Data", components), 4u);
  EXPECT_EQ(components, (std::vector<std::string>{"C:", "Games", "Ryn", "Data"}));
  components.clear();
  EXPECT_EQ(SplitPath("", components), 0u);
}

}  // namespace
