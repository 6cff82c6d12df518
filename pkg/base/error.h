// Error: the one error type of the project.
//
// An Error is a small value over a shared immutable node; the empty Error
// means success. Three kinds of failure share it:
//   - fixed values made once by errors::New and recognised by identity
//     (operator== or errors::Is);
//   - wrapped errors made by errors::Errorf / errors::Wrap, whose cause stays
//     reachable through Unwrap();
//   - typed records: any struct with `std::string Message() const` converts
//     to an Error and is found again with errors::As<T>. A record may also
//     define `Error Unwrap() const` (its cause) and
//     `bool Is(const Error& target) const` (a custom identity test).
//
// Thread safety: Error values are immutable and may be shared freely.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorerero {

class Error;

namespace errors::detail {

// The node behind an Error. Subclasses are immutable after construction.
class Node {
 public:
  constexpr Node() = default;
  constexpr virtual ~Node() = default;
  virtual std::string Message() const = 0;
  virtual const Error* Cause() const { return nullptr; }
  virtual bool Is(const Error& /*target*/) const { return false; }
  // True when other is a record of the same type with equal fields.
  virtual bool SameRecord(const Node& /*other*/) const { return false; }
};

// The node of a fixed value made by constant initialisation: it lives inside
// that value, and its copies point at it.
class FixedNode final : public Node {
 public:
  constexpr explicit FixedNode(const char* text) : text_(text) {}
  std::string Message() const override { return text_; }

 private:
  const char* text_;
};

struct FixedTag {};

template <class T>
class RecordNode;

}  // namespace errors::detail

// A typed error record: a plain struct with a fixed message.
template <class T>
concept ErrorRecord = requires(const T& t) {
  { t.Message() } -> std::convertible_to<std::string>;
}
&&!std::same_as<std::remove_cvref_t<T>, Error>;

class [[nodiscard]] Error {
 public:
  constexpr Error() {}

  // Converts a typed record into an Error (implicit on purpose:
  // `return BucketNotFound{.Bucket = b};`).
  template <ErrorRecord T>
  Error(T record)  // NOLINT(google-explicit-constructor)
      : Error(std::make_shared<const errors::detail::RecordNode<T>>(std::move(record))) {}

  // A fixed value owning its node; only errors::New makes these, while a
  // static is constant-initialised.
  constexpr Error(errors::detail::FixedTag, const char* text) : kind_(Kind::kFixed), fixed_(text) { node_ = &fixed_; }

  constexpr Error(const Error& o) : node_(o.node_) {
    if (o.kind_ == Kind::kOwned) {
      ::new (static_cast<void*>(owner_)) Owner(o.owner());
      kind_ = Kind::kOwned;
    }
  }
  constexpr Error(Error&& o) noexcept : node_(o.node_) {
    if (o.kind_ == Kind::kOwned) {
      ::new (static_cast<void*>(owner_)) Owner(std::move(o.owner()));
      kind_ = Kind::kOwned;
      o.node_ = nullptr;
    }
  }
  constexpr Error& operator=(const Error& o) {
    if (this != &o) {
      Error copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  constexpr Error& operator=(Error&& o) noexcept {
    if (this != &o) {
      Reset();
      node_ = o.node_;
      if (o.kind_ == Kind::kOwned) {
        ::new (static_cast<void*>(owner_)) Owner(std::move(o.owner()));
        kind_ = Kind::kOwned;
        o.node_ = nullptr;
      }
    }
    return *this;
  }
  // A fixed value keeps its node: copies of a static may still be read
  // while static destructors run at exit.
  constexpr ~Error() {
    if (kind_ == Kind::kOwned) std::destroy_at(&owner());
  }

  // True when this is a failure.
  constexpr explicit operator bool() const { return node_ != nullptr; }
  constexpr bool ok() const { return node_ == nullptr; }

  // The full message, causes included. Empty for success.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }

  // The wrapped cause, or the empty Error.
  Error Unwrap() const;

  // Identity: two Errors are equal when they share one node (or both are
  // success). Never compares text.
  friend constexpr bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // For errors::As and custom nodes only.
  constexpr const errors::detail::Node* node() const { return node_; }

  static Error FromNode(std::shared_ptr<const errors::detail::Node> node) { return Error(std::move(node)); }

 private:
  // kRef: node_ is null or the node of a fixed value this is a copy of.
  enum class Kind : unsigned char { kRef, kOwned, kFixed };

  using Owner = std::shared_ptr<const errors::detail::Node>;

  explicit Error(Owner node) : node_(node.get()) {
    if (node_) {
      ::new (static_cast<void*>(owner_)) Owner(std::move(node));
      kind_ = Kind::kOwned;
    }
  }

  // Leaves the empty Error. A fixed value is only ever a constant-initialised
  // const static, never assigned to; its node needs no destruction.
  constexpr void Reset() {
    if (kind_ == Kind::kOwned) std::destroy_at(&owner());
    kind_ = Kind::kRef;
    node_ = nullptr;
  }

  Owner& owner() { return *std::launder(reinterpret_cast<Owner*>(owner_)); }
  const Owner& owner() const { return *std::launder(reinterpret_cast<const Owner*>(owner_)); }

  const errors::detail::Node* node_ = nullptr;
  Kind kind_ = Kind::kRef;
  // The owner lives in raw storage: a std::shared_ptr member (its destructor
  // is not constexpr) would make Error a non-literal type, and a constexpr
  // errors::New could not return it (clang holds to that rule; g++ does not).
  union {
    alignas(Owner) unsigned char owner_[sizeof(Owner)] = {};  // kOwned
    errors::detail::FixedNode fixed_;                         // kFixed
  };
};

// A value that may fail. A std::expected that must not be dropped unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)

  // Exact match, so std::expected's value comparison never sees a Result as a
  // value. A template, so a value (`r == 21`) is not converted to a Result:
  // clang finds that conversion as good as std::expected's own comparison.
  template <std::same_as<Result> R>
  friend bool operator==(const R& a, const R& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// `return Unexpected(err);` inside a function returning Result<T>.
using Unexpected = std::unexpected<Error>;

namespace errors::detail {

template <class T>
concept HasUnwrap = requires(const T& t) {
  { t.Unwrap() } -> std::convertible_to<Error>;
};
template <class T>
concept HasIs = requires(const T& t, const Error& e) {
  { t.Is(e) } -> std::convertible_to<bool>;
};

template <class T>
class RecordNode final : public Node {
 public:
  explicit RecordNode(T record) : record_(std::move(record)) {
    if constexpr (HasUnwrap<T>) cause_ = record_.Unwrap();
  }
  std::string Message() const override { return record_.Message(); }
  const Error* Cause() const override {
    if constexpr (HasUnwrap<T>) return cause_ ? &cause_ : nullptr;
    return nullptr;
  }
  bool Is(const Error& target) const override {
    if constexpr (HasIs<T>) return record_.Is(target);
    return false;
  }
  // Records without operator== compare by message.
  bool SameRecord(const Node& other) const override {
    const auto* o = dynamic_cast<const RecordNode*>(&other);
    if (o == nullptr) return false;
    if constexpr (std::equality_comparable<T>) {
      return record_ == o->record_;
    } else {
      return record_.Message() == o->record_.Message();
    }
  }
  const T& record() const { return record_; }

 private:
  T record_;
  Error cause_;
};

class TextNode final : public Node {
 public:
  TextNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  const Error* Cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

template <class A>
const Error* AsError(const A& a) {
  if constexpr (std::same_as<std::remove_cvref_t<A>, Error>) {
    return &a;
  } else {
    return nullptr;
  }
}

}  // namespace errors::detail

// GoogleTest prints an Error as its message (and success as such), not as
// bytes. Here, not in the test helpers, so that every file printing an Error
// sees the same printer.
inline void PrintTo(const Error& err, std::ostream* os) {
  if (err) {
    *os << "Error(\"" << err.Message() << "\")";
  } else {
    *os << "success";
  }
}

inline Error Error::Unwrap() const {
  if (!node_) return {};
  const Error* cause = node_->Cause();
  return cause ? *cause : Error();
}

}  // namespace vorerero

// Errors print as their message: fmt::format("read: {}", err).
template <>
struct fmt::formatter<vorerero::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorerero::Error& e, Ctx& ctx) const {
    std::string m = e.Message();
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};

namespace vorerero::errors {

// A fixed error value with a fixed message; keep it and compare by identity.
inline Error New(std::string message) {
  return Error::FromNode(std::make_shared<const detail::TextNode>(std::move(message), Error()));
}
// The same from a literal. A static `const Error ErrX = errors::New("...");`
// (at namespace scope or function-local) is then constant-initialised, so
// other files' static initialisers can use it in any order. Copies point
// into the static, so such a value is always a static, never a constexpr
// local (its copies would outlive it).
template <std::size_t N>
constexpr Error New(const char (&message)[N]) {
  if
    consteval { return Error(detail::FixedTag{}, message); }
  else {
    return New(std::string(message));
  }
}

// Formats a message ({fmt} syntax); the first Error among the arguments
// becomes the cause, so the message reads "context: cause" and the cause
// stays inspectable (the "%w" of the system's messages).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error cause;
  ((cause || !detail::AsError(args) ? void() : void(cause = *detail::AsError(args))), ...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  return Error::FromNode(std::make_shared<const detail::TextNode>(std::move(text), std::move(cause)));
}

// "context: cause", keeping the cause. Wrapping success gives success.
inline Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  return Error::FromNode(
      std::make_shared<const detail::TextNode>(fmt::format("{}: {}", context, cause.Message()), cause));
}

// True when err or any cause in its chain is target (by identity), or a
// record in the chain claims to be target through its own Is.
inline bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
    if (e.node()->Is(target)) return true;
  }
  return !err && !target;
}

// The first record of type T in err's chain, or nullptr. The pointer lives
// as long as any copy of err.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* n = dynamic_cast<const detail::RecordNode<T>*>(e.node())) return &n->record();
  }
  return nullptr;
}
// The pointer would dangle as soon as the temporary dies: keep the Error.
template <class T>
const T* As(const Error&& err) = delete;

}  // namespace vorerero::errors

namespace vorerero::errors::detail {

// What an early return hands back: converts to an Error or to any Result.
struct Propagate {
  Error err;
  operator Error() && { return std::move(err); }  // NOLINT(google-explicit-constructor)
  template <class T>
  operator Result<T>() && {  // NOLINT(google-explicit-constructor)
    return Unexpected(std::move(err));
  }
};

inline const Error& ErrorOf(const Error& err) { return err; }
template <class T>
Error ErrorOf(const std::expected<T, Error>& result) {
  return result ? Error() : result.error();
}

}  // namespace vorerero::errors::detail

#define VORERERO_CONCAT_INNER_(a, b) a##b
#define VORERERO_CONCAT_(a, b) VORERERO_CONCAT_INNER_(a, b)

// Returns the failure of `expr` (an Error or a Result) from the enclosing
// function, which returns Error or any Result<T>.
#define VORERERO_RETURN_IF_ERROR(expr)                                                 \
  do {                                                                                 \
    if (::vorerero::Error vorerero_err_ = ::vorerero::errors::detail::ErrorOf(expr)) { \
      return ::vorerero::errors::detail::Propagate{std::move(vorerero_err_)};          \
    }                                                                                  \
  } while (0)

// `VORERERO_TRY(auto rows, db.Query(ctx, sql));` declares `rows` from the
// value of a Result, or returns its failure from the enclosing function
// (which returns Error or any Result<T>). It expands to several statements:
// use it where a declaration may stand, not as the body of an unbraced if.
// `decl` must not contain a top-level comma (no structured bindings).
#define VORERERO_TRY(decl, expr) VORERERO_TRY_IMPL_(VORERERO_CONCAT_(vorerero_try_, __LINE__), decl, expr)
#define VORERERO_TRY_IMPL_(tmp, decl, expr)                                       \
  auto tmp = (expr);                                                              \
  if (!tmp) return ::vorerero::errors::detail::Propagate{std::move(tmp).error()}; \
  decl = std::move(*tmp)
