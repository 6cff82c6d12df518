// "IpAddress" and "NotIpAddress": the request's source address against
// networks written in CIDR notation.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "pkg/policy/condition/operators.h"

namespace vorerero::policy::condition {

namespace {

// An address of either family in network byte order. size() tells how many bytes count.
struct Address {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};  // v4: the first four
  size_t size() const { return v4 ? 4 : 16; }
};

// An IPv4 address in IPv4-mapped IPv6 form counts as IPv4.
std::optional<Address> parseAddress(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  // The colon test turns away text that cannot be IPv6 before the second parse, which fills all 16
  // bytes.
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) {
    return std::nullopt;
  }
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.bytes.data(), mapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.v4 = true;
  }
  return a;
}

struct Network {
  Address addr;  // host bits cleared
  int prefix = 0;

  bool Contains(const Address& a) const {
    if (a.v4 != addr.v4) return false;
    int bits = prefix;
    // Whole bytes are compared first, then the remaining bits. For /20 the masks are 0xFF, 0xFF
    // and 0xF0, after which bits is negative and the loop ends. Only the request's byte is masked,
    // which is right only while the host bits of addr are zero.
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
      unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
      if ((a.bytes[i] & mask) != addr.bytes[i]) return false;
    }
    return true;
  }

  std::string String() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(addr.v4 ? AF_INET : AF_INET6, addr.bytes.data(), buf, sizeof buf);
    return fmt::format("{}/{}", buf, prefix);
  }
};

// Returns nothing for text without a slash, an address that does not parse or a bad prefix length.
// Host bits are cleared, not refused.
std::optional<Network> parseCIDR(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto a = parseAddress(text.substr(0, slash));
  if (!a) return std::nullopt;
  std::string_view len = std::string_view(text).substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), prefix);
  const int maxBits = a->v4 ? 32 : 128;
  if (len.empty() || ec != std::errc() || end != len.data() + len.size() || prefix < 0 || prefix > maxBits) {
    return std::nullopt;
  }
  Network n{*a, prefix};
  int bits = prefix;
  for (size_t i = 0; i < n.addr.size(); ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xFF : bits <= 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - bits));
    n.addr.bytes[i] &= mask;
  }
  return n;
}

constexpr std::string_view kSourceIp = "aws:SourceIp";

// Serves both operators; negated_ picks the name and flips the answer. The networks are fixed at
// construction, so evaluating only parses the request's addresses.
class ipAddressFunc final : public Function {
 public:
  ipAddressFunc(bool negated, Key k, std::vector<Network> nets)
      : negated_(negated),
        name_(negated ? "NotIpAddress" : "IpAddress"),
        k_(std::move(k)),
        lookup_(k_),
        nets_(std::move(nets)) {}

  std::string String() const override {
    return fmt::format("{}:{}:[{}]", name_.String(), k_.String(), fmt::join(texts(), " "));
  }

  // A value that is not an address cannot be placed inside or outside a
  // network: the answer is unknown for either operator, never a grant.
  Outcome evaluate(const ConditionValues& values) const override {
    std::span<const std::string> request = lookup_.Values(values);
    bool in = false;
    // A value inside any network sets in, but one unreadable value makes the whole answer unknown,
    // even after an earlier match.
    for (const std::string& r : request) {
      auto a = parseAddress(r);
      if (!a) return Outcome::kUnknown;
      for (const Network& n : nets_) in = in || n.Contains(*a);
    }
    // Without request values in stays false, so IpAddress does not hold and NotIpAddress does.
    return in != negated_ ? Outcome::kTrue : Outcome::kFalse;
  }

  const Key& key() const override { return k_; }
  const condition::name& name() const override { return name_; }

  std::map<std::string, ValueSet> toMap() const override {
    if (!k_.IsValid()) return {};
    ValueSet set;
    for (const std::string& t : texts()) set.Add(Value::Str(t));
    return {{k_.String(), std::move(set)}};
  }

 private:
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Network& n : nets_) out.push_back(n.String());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  bool negated_;
  condition::name name_;
  // Must stay declared before lookup_, which is built from k_ after the key has been moved in.
  Key k_;
  KeyLookup lookup_;
  std::vector<Network> nets_;
};

Result<std::vector<Network>> cidrs(std::string_view op, const std::vector<std::string>& texts) {
  std::vector<Network> out;
  for (const std::string& t : texts) {
    auto n = parseCIDR(t);
    if (!n) return Unexpected(errors::Errorf("value {} must be CIDR string for {} condition", t, op));
    out.push_back(*n);
  }
  return out;
}

// Checks each value's kind, then its CIDR form, and the key last. That order decides which message
// a block with several mistakes gets.
Result<FunctionPtr> makeIP(bool negated, const Key& key, const ValueSet& values) {
  std::string_view op = negated ? "NotIpAddress" : "IpAddress";
  std::vector<std::string> texts;
  for (const Value& v : values.values()) {
    auto s = v.GetString();
    if (!s) {
      return Unexpected(
          errors::Errorf("value {} must be string representation of CIDR for {} condition", v.String(), op));
    }
    texts.push_back(std::move(*s));
  }
  VORERERO_TRY(std::vector<Network> nets, cidrs(op, texts));
  if (key.String() != kSourceIp) {
    return Unexpected(errors::Errorf("only {} key is allowed for {} condition", kSourceIp, op));
  }
  return std::make_shared<const ipAddressFunc>(negated, key, std::move(nets));
}

}  // namespace

Result<FunctionPtr> newIPAddressFunc(const Key& key, const ValueSet& values) { return makeIP(false, key, values); }
Result<FunctionPtr> newNotIPAddressFunc(const Key& key, const ValueSet& values) { return makeIP(true, key, values); }

// Starts from plain strings, so no kind check is needed; CIDR and key are checked in the same
// order as in makeIP.
Result<FunctionPtr> NewNotIPAddressFunc(const Key& key, const std::vector<std::string>& texts) {
  VORERERO_TRY(std::vector<Network> nets, cidrs("NotIpAddress", texts));
  if (key.String() != kSourceIp) {
    return Unexpected(errors::Errorf("only {} key is allowed for {} condition", kSourceIp, "NotIpAddress"));
  }
  return std::make_shared<const ipAddressFunc>(true, key, std::move(nets));
}

}  // namespace vorerero::policy::condition
