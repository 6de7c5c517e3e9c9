// Errors as values: a text, an optional wrapped cause, an identity for
// sentinels, an optional errno and an optional typed payload.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kavri::base {

class Error {
 public:
  // A null error ("no error"); ok() is true.
  Error() = default;

  // A plain error with this text.
  static Error New(std::string text);
  // A sentinel: compared by identity (Is), never by text. Define sentinels
  // once, as namespace-scope constants.
  static Error Sentinel(std::string text);
  // An error with the full text given and `cause` kept for Is and As
  // (Go's fmt.Errorf with %w anywhere in the format).
  static Error WithCause(std::string text, Error cause);
  // An error from an errno value, text as glibc's strerrordesc_np with the
  // first letter lower-cased ("no such file or directory").
  static Error FromErrno(int errnum);
  // Members joined one per line (Go's errors.Join); null members are
  // skipped, and no members give a null error.
  static Error Join(const std::vector<Error>& members);
  // Joined with a custom separator.
  static Error JoinWith(const std::vector<Error>& members, std::string_view sep);
  // A typed payload readable with As<T>; text is the error's text.
  template <typename T>
  static Error WithPayload(std::string text, T payload, Error cause = {}) {
    Error e = WithCause(std::move(text), std::move(cause));
    e.rep_->payload = std::move(payload);
    return e;
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }
  // The full text; "<nil>" for the null error (Go's %v of a nil error).
  const std::string& text() const;
  std::string message() const { return text(); }
  // The direct cause, or null.
  Error cause() const;
  const std::vector<Error>& members() const;
  // The errno carried by this error itself (0 if none).
  int own_errno() const { return rep_ ? rep_->errnum : 0; }
  const std::any* payload() const { return rep_ ? &rep_->payload : nullptr; }

  // Identity comparison (the same error value or a copy of it).
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    std::vector<Error> members;
    int errnum = 0;
    std::any payload;
  };
  explicit Error(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<Rep> rep_;
};

// True if err or anything it wraps or joins is target (by identity).
bool Is(const Error& err, const Error& target);
// The first errno found along err's chain, or 0.
int ErrnoOf(const Error& err);
// True if err's chain carries this errno.
inline bool IsErrno(const Error& err, int errnum) { return errnum != 0 && ErrnoOf(err) == errnum; }

// The first payload of type T along err's chain, or nullptr.
template <typename T>
const T* As(const Error& err);

// "context: cause" (Go's fmt.Errorf("context: %w", err)).
Error Wrap(const Error& cause, std::string_view context);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}
// "formatted context: cause".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// The error of a failed file or system operation with errno:
// "open /p/wg.key: no such file or directory" (Go's PathError).
Error PathError(std::string_view op, std::string_view path, int errnum);
// "rename /a /b: file exists" (Go's LinkError).
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum);
// A system call's errno as "op: text" ("socket: permission denied").
Error SyscallError(std::string_view op, int errnum);

// The errno text alone, lower-cased as Go prints it.
std::string ErrnoText(int errnum);

// Standard sentinels, with Go's texts.
extern const Error kErrEOF;               // "EOF"
extern const Error kErrUnexpectedEOF;     // "unexpected EOF"
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error kErrClosed;            // "use of closed network connection"

// A value or an error. Both are std::expected with the error type fixed,
// marked [[nodiscard]] so that a call whose result is ignored fails the
// build (warnings are errors in CI); write `(void)f();` where ignoring is
// meant. A plain std::expected converts to them and back.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using Base = std::expected<void, Error>;
  using Base::Base;
  Status() = default;
  Status(const Base& b) : Base(b) {}
  Status(Base&& b) : Base(std::move(b)) {}
};

// `return base::Fail(err);` from a function returning Result or Status.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Errorf(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }
// The error of a Status or Result (null when it holds a value).
template <typename T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* p = err.payload(); p && p->has_value()) {
    if (const T* v = std::any_cast<T>(p)) return v;
  }
  for (const Error& m : err.members()) {
    if (const T* v = As<T>(m)) return v;
  }
  return As<T>(err.cause());
}

}  // namespace kavri::base

template <>
struct fmt::formatter<kavri::base::Error> : fmt::formatter<std::string_view> {
  auto format(const kavri::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
