/*
 * Checks the exact text written for an empty and a two-rule configuration, then reads that text
 * back under a namespaced root and refuses a foreign root.
 */
#include "s3client/pkg/sse/sse.h"

#include <gtest/gtest.h>

namespace s3client::sse {
namespace {

TEST(SSEConfigurationTest, DocumentsAndTheirRoot) {
  EXPECT_EQ(Configuration{}.MarshalXML(), "<ServerSideEncryptionConfiguration/>");
  // The odd XMLName shows that writing ignores it; the first rule has no key ID, so its element
  // must be absent.
  Configuration c{.XMLName = {"ns", "Ignored"}, .Rules = {{{"", "AES256"}}, {{"key-1", "aws:kms"}}}};
  const std::string doc = c.MarshalXML();
  EXPECT_EQ(doc,
            "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>AES256"
            "</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule><Rule><ApplyServerSideEncryptionByDefault>"
            "<KMSMasterKeyID>key-1</KMSMasterKeyID><SSEAlgorithm>aws:kms</SSEAlgorithm>"
            "</ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>");
  // Swaps the bare root tag for one with a namespace and keeps the rest of the written text.
  auto back = Configuration::UnmarshalXML(
      "<?xml version=\"1.0\"?><ServerSideEncryptionConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
      doc.substr(std::string("<ServerSideEncryptionConfiguration>").size()));
  ASSERT_TRUE(back) << back.error().Message();
  // Only the rules are compared, since the name read differs from the one set.
  EXPECT_EQ(back->Rules, c.Rules);
  EXPECT_EQ(back->XMLName, (XMLName{"http://s3.amazonaws.com/doc/2006-03-01/", "ServerSideEncryptionConfiguration"}));
  EXPECT_FALSE(Configuration::UnmarshalXML("<Error><Code>x</Code></Error>"));
}

}  // namespace
}  // namespace s3client::sse
