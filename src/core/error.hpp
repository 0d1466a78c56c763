#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillbox {

// An error value: a short message plus the chain of underlying causes,
// outermost first. Operations return it instead of throwing.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(std::string message, Error cause) : chain_(std::move(cause.chain_)) {
    chain_.insert(chain_.begin(), std::move(message));
  }

  // The outermost message alone: what log lines and dialogs show.
  const std::string& message() const { return chain_.front(); }

  // The message and its causes joined by ": ", leaving out any message
  // equal to the one just before it.
  std::string full_text() const {
    std::string out;
    const std::string* previous = nullptr;
    for (const auto& part : chain_) {
      if (previous && *previous == part) continue;
      if (previous) out += ": ";
      out += part;
      previous = &part;
    }
    return out;
  }

  const std::vector<std::string>& chain() const { return chain_; }

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

// Success with a value, or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& take_error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return error_;
  }
  Error&& take_error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_{""};
  bool failed_ = false;
};

inline Result<void> success() { return {}; }

}  // namespace quillbox
