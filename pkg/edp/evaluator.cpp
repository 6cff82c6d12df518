/*
 * Picks the policies whose file filters include the key, extracts once what their filters need
 * between them, and judges each candidate on that shared result. Candidates keep the order of the
 * list, which matters because a later expiry replaces an earlier one.
 */
#include "pkg/edp/evaluator.h"

#include <optional>

namespace vorerero::edp {

namespace {

// What the request brought; unset when nothing was asked.
struct extracted {
  std::optional<Metadata> metadata;
  std::optional<Texts> texts;
  bool textUntested = false;  // too large: content filters hold untested
};

// Ordered from weakest to strongest, because applyPolicy keeps the best result with std::max.
enum class match { kNone, kUntested, kFull };

match conditionMatch(const Condition& c, const std::string& key, const extracted& x) {
  if (!c.FileIncluded(key)) return match::kNone;
  // Metadata that was never extracted, as for an empty object, fails the filter, even one with an
  // empty list.
  if (c.HasMetadataFilter() && !(x.metadata && c.MatchMetadata(*x.metadata))) return match::kNone;
  if (!c.HasContentFilter()) return match::kFull;
  if (x.textUntested) return match::kUntested;
  return x.texts && c.MatchContent(*x.texts) ? match::kFull : match::kNone;
}

void applyPolicy(const Policy& p, const std::string& key, const extracted& x, Evaluation& e) {
  match best = match::kNone;
  for (const auto& c : *p.Conditions) {
    best = std::max(best, conditionMatch(*c, key, x));
    if (best == match::kFull) break;
  }
  if (best == match::kFull) p.apply(e);
  if (best != match::kUntested) return;
  // Only untested conditions held, so everything but the expiry is applied.
  for (const auto& a : p.Actions) {
    if (a->Type() != "expire") a->apply(e);
  }
}

Result<extracted> extract(const Context& ctx, const ObjectInfo& object, bool needMetadata, bool needText,
                          io::Reader& input, TikaClient& tika) {
  extracted x;
  // Leaves both parts unset, so only conditions with just a file filter can hold.
  if (object.Size == 0) return x;
  if (needText && object.Size > kMaxTextExtractionSize) {
    x.textUntested = true;
    needText = false;
  }
  if (needMetadata && needText) {
    VORERERO_TRY(auto both, tika.ParseTopMetadataAndContent(ctx, input));
    x.metadata = std::move(both.first);
    x.texts = std::move(both.second);
  } else if (needMetadata) {
    VORERERO_TRY(x.metadata, tika.ParseTopMetadata(ctx, input));
  } else if (needText) {
    VORERERO_TRY(x.texts, tika.ParseTopContent(ctx, input));
  }
  return x;
}

}  // namespace

Result<Evaluation> evaluatePolicies(const Context& ctx, const std::vector<Policy>& policies, const ObjectInfo& object,
                                    io::Reader& input, TikaClient& tika) {
  std::vector<const Policy*> candidates;
  bool needMetadata = false, needText = false;
  for (const Policy& p : policies) {
    if (!p.matchesFileName(object.Object)) continue;
    // Points into the caller's vector, which stays unchanged during the call.
    candidates.push_back(&p);
    needMetadata = needMetadata || p.hasMetadataFilters();
    needText = needText || p.hasContentFilters();
  }
  Evaluation e;
  if (candidates.empty()) return e;
  VORERERO_TRY(extracted x, extract(ctx, object, needMetadata, needText, input, tika));
  for (const Policy* p : candidates) applyPolicy(*p, object.Object, x, e);
  return e;
}

}  // namespace vorerero::edp
