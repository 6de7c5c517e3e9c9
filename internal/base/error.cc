/*
 * Builds error values and searches them. An Error is a handle on a shared record, so copies keep
 * one identity, and the builders fill a fresh record before handing it out. Wrapping links records
 * through the cause, joining through the members; Is and ErrnoOf walk that tree depth first,
 * members before cause.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kavri::base {

namespace {
// text() and members() return references, so the null error needs long-lived objects to refer to.
const std::string kNilText = "<nil>";
const std::vector<Error> kNoMembers;
}  // namespace

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Sentinel(std::string text) { return New(std::move(text)); }

Error Error::WithCause(std::string text, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

std::string ErrnoText(int errnum) {
  const char* d = strerrordesc_np(errnum);
  std::string s = d ? d : fmt::format("errno {}", errnum);
  // Lower-cases only a capital followed by a small letter: "File exists" becomes "file exists",
  // while a text opening with two capitals is kept.
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error Error::FromErrno(int errnum) {
  Error e = New(ErrnoText(errnum));
  e.rep_->errnum = errnum;
  return e;
}

Error Error::Join(const std::vector<Error>& members) { return JoinWith(members, "\n"); }

Error Error::JoinWith(const std::vector<Error>& members, std::string_view sep) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& m : members) {
    if (!m) continue;
    // Tests kept, so skipped nulls leave no stray separator: "a", null, "b" joined with "; " gives
    // "a; b".
    if (!kept.empty()) text += sep;
    text += m.text();
    kept.push_back(m);
  }
  if (kept.empty()) return {};
  Error e = New(std::move(text));
  e.rep_->members = std::move(kept);
  return e;
}

const std::string& Error::text() const { return rep_ ? rep_->text : kNilText; }

Error Error::cause() const {
  if (!rep_ || !rep_->cause) return {};
  // The cast only fits the constructor's parameter type. The record is shared, not copied, so
  // same() still matches the original cause.
  return Error(std::const_pointer_cast<Rep>(rep_->cause));
}

const std::vector<Error>& Error::members() const { return rep_ ? rep_->members : kNoMembers; }

bool Is(const Error& err, const Error& target) {
  // Also ends the recursion: past the last cause err is null, which does not match a non-null
  // target.
  if (!err || !target) return !err && !target;
  if (err.same(target)) return true;
  for (const Error& m : err.members()) {
    if (Is(m, target)) return true;
  }
  return Is(err.cause(), target);
}

int ErrnoOf(const Error& err) {
  if (!err) return 0;
  if (err.own_errno() != 0) return err.own_errno();
  for (const Error& m : err.members()) {
    if (int e = ErrnoOf(m)) return e;
  }
  return ErrnoOf(err.cause());
}

Error Wrap(const Error& cause, std::string_view context) {
  return Error::WithCause(fmt::format("{}: {}", context, cause.text()), cause);
}

// The errno sits on the cause, so own_errno() of the result is 0 and ErrnoOf finds it one step
// down.
Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::WithCause(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)), Error::FromErrno(errnum));
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  return Error::WithCause(fmt::format("{} {} {}: {}", op, from, to, ErrnoText(errnum)), Error::FromErrno(errnum));
}

Error SyscallError(std::string_view op, int errnum) {
  return Error::WithCause(fmt::format("{}: {}", op, ErrnoText(errnum)), Error::FromErrno(errnum));
}

// The header's extern declarations give these external linkage, so files that include it compare
// against the same records.
const Error kErrEOF = Error::Sentinel("EOF");
const Error kErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error kErrCanceled = Error::Sentinel("context canceled");
const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error kErrClosed = Error::Sentinel("use of closed network connection");

}  // namespace kavri::base
