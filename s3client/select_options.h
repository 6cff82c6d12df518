// The request of a select (Client::SelectObjectContent): the expression and
// the input and output formats, written as the "SelectObjectContentRequest"
// document. Typed texts pass unchecked; the server decides what it accepts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "s3client/pkg/encrypt/server_side.h"
#include "s3client/pkg/http/header.h"

namespace s3client {

using QueryExpressionType = std::string;    // "SQL"
using SelectCompressionType = std::string;  // "NONE", "GZIP", "BZIP2"
using CSVFileHeaderInfo = std::string;      // "NONE", "IGNORE", "USE"
using CSVQuoteFields = std::string;         // "ALWAYS", "ASNEEDED"
using JSONType = std::string;               // "DOCUMENT", "LINES"

// A format option: written when its text is not empty or its setter ran,
// so a value set to the empty text is still sent.
struct selectOption {
  std::string value;
  bool set = false;
  void Set(std::string v) {
    value = std::move(v);
    set = true;
  }
  bool Written() const { return set || !value.empty(); }
};

struct CSVInputOptions {
  selectOption FileHeaderInfo, RecordDelimiter, FieldDelimiter, QuoteCharacter, QuoteEscapeCharacter, Comments;
  void SetFileHeaderInfo(CSVFileHeaderInfo v) { FileHeaderInfo.Set(std::move(v)); }
  void SetRecordDelimiter(std::string v) { RecordDelimiter.Set(std::move(v)); }
  void SetFieldDelimiter(std::string v) { FieldDelimiter.Set(std::move(v)); }
  void SetQuoteCharacter(std::string v) { QuoteCharacter.Set(std::move(v)); }
  void SetQuoteEscapeCharacter(std::string v) { QuoteEscapeCharacter.Set(std::move(v)); }
  void SetComments(std::string v) { Comments.Set(std::move(v)); }
};
struct CSVOutputOptions {
  selectOption QuoteFields, RecordDelimiter, FieldDelimiter, QuoteCharacter, QuoteEscapeCharacter;
  void SetQuoteFields(CSVQuoteFields v) { QuoteFields.Set(std::move(v)); }
  void SetRecordDelimiter(std::string v) { RecordDelimiter.Set(std::move(v)); }
  void SetFieldDelimiter(std::string v) { FieldDelimiter.Set(std::move(v)); }
  void SetQuoteCharacter(std::string v) { QuoteCharacter.Set(std::move(v)); }
  void SetQuoteEscapeCharacter(std::string v) { QuoteEscapeCharacter.Set(std::move(v)); }
};
struct JSONInputOptions {
  selectOption Type;
  void SetType(JSONType v) { Type.Set(std::move(v)); }
};
struct JSONOutputOptions {
  selectOption RecordDelimiter;
  void SetRecordDelimiter(std::string v) { RecordDelimiter.Set(std::move(v)); }
};
struct ParquetInputOptions {};

struct SelectObjectInputSerialization {
  SelectCompressionType CompressionType;
  std::optional<ParquetInputOptions> Parquet;
  std::optional<CSVInputOptions> CSV;
  std::optional<JSONInputOptions> JSON;
};
struct SelectObjectOutputSerialization {
  std::optional<CSVOutputOptions> CSV;
  std::optional<JSONOutputOptions> JSON;
};

struct SelectObjectOptions {
  std::shared_ptr<const encrypt::ServerSide> ServerSideEncryption;  // headers only
  std::string Expression;
  QueryExpressionType ExpressionType;
  SelectObjectInputSerialization InputSerialization;
  SelectObjectOutputSerialization OutputSerialization;
  struct {
    bool Enabled = false;
  } RequestProgress;

  // The request document, without an XML declaration.
  std::string MarshalXML() const;
  // The customer-key headers when the encryption is "SSE-C", else none.
  http::Header Header() const;
};

}  // namespace s3client
