#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "pkg/xml/read.h"
#include "pkg/xml/writer.h"

namespace vorerero::xml {
namespace {

// The two escapings are the ones the S3 and the IAM replies have always
// written; clients compare neither, but the replies stay byte for byte.
TEST(XMLEscape, BothRules) {
  struct Case {
    std::string_view in, all, markup;
  } cases[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
      {"\"q\" 'a'", "&#34;q&#34; &#39;a&#39;", "&quot;q&quot; 'a'"},
      {"t\tl\nc\r", "t&#x9;l&#xA;c&#xD;", "t\tl\nc&#xD;"},
      // Outside XML's range, and bytes that are not UTF-8: U+FFFD; a real
      // U+FFFD and other characters stay.
      {std::string_view("\x01\x00", 2), "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xEF\xBF\xBD\xC3\xA9\xF0\x9F\x98\x80", "\xEF\xBF\xBD\xC3\xA9\xF0\x9F\x98\x80",
       "\xEF\xBF\xBD\xC3\xA9\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // U+FFFE
  };
  for (const auto& c : cases) {
    std::string all, markup;
    EscapeText(all, c.in);
    EscapeText(markup, c.in, Escaping::kMarkup);
    EXPECT_EQ(all, c.all) << c.in;
    EXPECT_EQ(markup, c.markup) << c.in;
  }
}

TEST(XMLWriter, Elements) {
  Writer w;
  w.Open("R", "urn:x\"");
  w.Text("Empty", "");
  w.TextOmitEmpty("Gone", "");
  w.Int("N", -3);
  w.IntOmitZero("Zero", 0);
  w.Bool("B", true);
  w.Text("T", "'");
  w.Close("R");
  EXPECT_EQ(w.take(), "<R xmlns=\"urn:x&#34;\"><Empty></Empty><N>-3</N><B>true</B><T>&#39;</T></R>");
  Writer iam(Escaping::kMarkup);
  iam.Text("T", "'\"");
  EXPECT_EQ(iam.str(), "<T>'&quot;</T>");
}

TEST(XMLRead, ParseRefusesDocumentTypes) {
  pugi::xml_document doc;
  EXPECT_TRUE(Parse(doc, "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>") == ErrDocumentType);
  Error bad = Parse(doc, "<a><b></a>");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.Message().starts_with("XML syntax error at offset ")) << bad.Message();
  ASSERT_FALSE(Parse(doc,
                     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><p:R xmlns:p=\"u\"><p:K>1</p:K><K>2</K>"
                     "<x><K>nested</K></x></p:R>"));
  pugi::xml_node root = doc.document_element();
  EXPECT_EQ(LocalName(root), "R");
  EXPECT_EQ(ChildText(root, "K"), "2");  // the last direct child wins
  EXPECT_EQ(ChildText(root, "Missing"), "");
}

}  // namespace
}  // namespace vorerero::xml
