// Rows and Row: the result of a query, and typed column reads.
//
//   auto name = row.Get<std::string>("name");          // Result<std::string>
//   auto expiry = row.Get<std::optional<TimePoint>>("expiry");  // NULL -> nullopt
//
// Supported column types: std::string, int64_t, int32_t, int16_t, bool,
// double, UUID, TimePoint (TIMESTAMP read as UTC, TIMESTAMPTZ honoured),
// Bytes (BYTEA), Json (JSON, JSONB), std::vector of these for a
// one-dimensional array (std::vector<std::optional<T>> where elements may be
// NULL), and std::optional of each. A NULL read into a
// non-optional type, a missing column or a value that does not parse is an
// error, never a crash.
//
// Thread safety: Rows and Row are immutable and may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/pdb/param.h"

struct pg_result;

namespace vorerero::pdb {

// QueryRow found no row.
extern const Error ErrNoRows;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct Decoder {
  static Result<T> Decode(std::string_view text);
};
template <>
struct Decoder<std::string> {
  static Result<std::string> Decode(std::string_view t);
};
template <>
struct Decoder<int64_t> {
  static Result<int64_t> Decode(std::string_view t);
};
template <>
struct Decoder<int32_t> {
  static Result<int32_t> Decode(std::string_view t);
};
template <>
struct Decoder<int16_t> {
  static Result<int16_t> Decode(std::string_view t);
};
template <>
struct Decoder<bool> {
  static Result<bool> Decode(std::string_view t);
};
template <>
struct Decoder<double> {
  static Result<double> Decode(std::string_view t);
};
template <>
struct Decoder<UUID> {
  static Result<UUID> Decode(std::string_view t);
};
template <>
struct Decoder<TimePoint> {
  static Result<TimePoint> Decode(std::string_view t);
};
template <>
struct Decoder<Bytes> {
  static Result<Bytes> Decode(std::string_view t);
};
template <>
struct Decoder<Json> {
  static Result<Json> Decode(std::string_view t);
};

// The elements of a one-dimensional array in its text form
// ({a,"b c",NULL}); a NULL element is nullopt.
Result<std::vector<std::optional<std::string>>> SplitArray(std::string_view text);
Error NullElementError();

template <class T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>> Decode(std::string_view t) {
    VORERERO_TRY(auto elements, SplitArray(t));
    std::vector<T> out;
    out.reserve(elements.size());
    for (const auto& e : elements) {
      if constexpr (IsOptional<T>::value) {
        if (!e) {
          out.emplace_back();
          continue;
        }
        VORERERO_TRY(auto v, Decoder<typename T::value_type>::Decode(*e));
        out.emplace_back(std::move(v));
      } else {
        if (!e) return Unexpected(NullElementError());
        VORERERO_TRY(auto v, Decoder<T>::Decode(*e));
        out.push_back(std::move(v));
      }
    }
    return out;
  }
};
}  // namespace detail

class Row {
 public:
  Row(std::shared_ptr<const pg_result> res, int row) : res_(std::move(res)), row_(row) {}

  // The column's index, or -1.
  int ColumnIndex(std::string_view name) const;
  int ColumnCount() const;
  // The column's text, nullopt for NULL; an error for a bad index.
  Result<std::optional<std::string_view>> Raw(int column) const;

  template <class T>
  Result<T> Get(int column) const {
    VORERERO_TRY(auto raw, Raw(column));
    if constexpr (detail::IsOptional<T>::value) {
      using V = typename T::value_type;
      if (!raw) return T();
      auto v = detail::Decoder<V>::Decode(*raw);
      if (!v) return Unexpected(ColumnError(column, v.error()));
      return T(std::move(*v));
    } else {
      if (!raw) return Unexpected(NullError(column));
      auto v = detail::Decoder<T>::Decode(*raw);
      if (!v) return Unexpected(ColumnError(column, v.error()));
      return v;
    }
  }
  template <class T>
  Result<T> Get(std::string_view name) const {
    int i = ColumnIndex(name);
    if (i < 0) return Unexpected(MissingError(name));
    return Get<T>(i);
  }

 private:
  std::string_view ColumnName(int column) const;
  Error NullError(int column) const;
  Error ColumnError(int column, const Error& err) const;
  Error MissingError(std::string_view name) const;

  std::shared_ptr<const pg_result> res_;
  int row_;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const pg_result> res);

  int size() const { return n_; }
  bool empty() const { return n_ == 0; }
  Row operator[](int i) const { return Row(res_, i); }
  // Rows changed by the statement (INSERT/UPDATE/DELETE), else 0.
  int64_t Affected() const;
  // The server's command tag ("INSERT 0 1", "COMMIT", "ROLLBACK", ...).
  std::string_view CommandTag() const;

  class Iterator {
   public:
    Iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const Rows* rows_;
    int i_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, n_); }

 private:
  std::shared_ptr<const pg_result> res_;
  int n_ = 0;
};

// Maps every row to a record with fn (const Row&) -> Result<T>; the first
// failure is returned. Record types keep their mapping beside them:
//   auto backends = MapRows<Backend>(*rows, BackendFromRow);
template <class T, class F>
Result<std::vector<T>> MapRows(const Rows& rows, F&& fn) {
  std::vector<T> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const Row& row : rows) {
    VORERERO_TRY(T v, fn(row));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace vorerero::pdb
