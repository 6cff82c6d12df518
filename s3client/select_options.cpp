/*
 * Turns the select options into the two parts of a request: MarshalXML builds the body, and Header
 * gives the encryption headers, which are not part of the body. Format options go through
 * appendOption, which leaves out those not set, while the expression, its type, the compression
 * type and the progress flag are written unconditionally.
 */
#include "s3client/select_options.h"

#include "s3client/xml_decoder.h"

namespace s3client {

namespace {

// An untouched option gets no element, but one set to empty text does: SetComments("") writes
// Comments, a default CSVInputOptions does not.
void appendOption(pugi::xml_node parent, const char* name, const selectOption& o) {
  if (o.Written()) appendText(parent, name, o.value);
}

}  // namespace

std::string SelectObjectOptions::MarshalXML() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("SelectObjectContentRequest");
  appendText(root, "Expression", Expression);
  appendText(root, "ExpressionType", ExpressionType);
  pugi::xml_node in = root.append_child("InputSerialization");
  appendText(in, "CompressionType", InputSerialization.CompressionType);
  // The empty element alone selects the format. Nothing here makes the formats exclusive: each one
  // that is set gets its element.
  if (InputSerialization.Parquet) in.append_child("Parquet");
  if (const auto& csv = InputSerialization.CSV) {
    pugi::xml_node e = in.append_child("CSV");
    appendOption(e, "FileHeaderInfo", csv->FileHeaderInfo);
    appendOption(e, "RecordDelimiter", csv->RecordDelimiter);
    appendOption(e, "FieldDelimiter", csv->FieldDelimiter);
    appendOption(e, "QuoteCharacter", csv->QuoteCharacter);
    appendOption(e, "QuoteEscapeCharacter", csv->QuoteEscapeCharacter);
    appendOption(e, "Comments", csv->Comments);
  }
  if (const auto& json = InputSerialization.JSON) appendOption(in.append_child("JSON"), "Type", json->Type);
  pugi::xml_node out = root.append_child("OutputSerialization");
  if (const auto& csv = OutputSerialization.CSV) {
    pugi::xml_node e = out.append_child("CSV");
    appendOption(e, "QuoteFields", csv->QuoteFields);
    appendOption(e, "RecordDelimiter", csv->RecordDelimiter);
    appendOption(e, "FieldDelimiter", csv->FieldDelimiter);
    appendOption(e, "QuoteCharacter", csv->QuoteCharacter);
    appendOption(e, "QuoteEscapeCharacter", csv->QuoteEscapeCharacter);
  }
  if (const auto& json = OutputSerialization.JSON) {
    appendOption(out.append_child("JSON"), "RecordDelimiter", json->RecordDelimiter);
  }
  appendText(root.append_child("RequestProgress"), "Enabled", RequestProgress.Enabled ? "true" : "false");
  return xmlEncode(doc);
}

http::Header SelectObjectOptions::Header() const {
  http::Header h;
  // With SSE-C the server does not keep the key, so each request must bring it. A null or
  // different encryption adds no headers.
  if (ServerSideEncryption && ServerSideEncryption->Type() == "SSE-C") ServerSideEncryption->Marshal(h);
  return h;
}

}  // namespace s3client
