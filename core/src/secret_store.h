// A thin client of the desktop credential store (Secret Service over the D-Bus session
// bus, through libsecret). An entry is addressed by service and user name; its secret is
// text. Every call blocks on D-Bus round trips: never call it on the GTK main thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova_core::secret_store {

enum class SecretErrorKind {
  PlatformFailure,  // no session bus, no Secret Service, a failed call, a malformed reply
  NoStorageAccess,  // the store refused access: a locked collection, a dismissed prompt
  NoEntry,          // no item matches
  BadEncoding,      // the stored secret is not UTF-8 text
  TooLong,          // an attribute is longer than the store allows
  Invalid,          // an attribute is invalid
  Ambiguous,        // several items match
};

struct SecretError {
  SecretErrorKind kind;
  // The display text, one of:
  //   "Platform secure storage failure: {}"        (the underlying error's text)
  //   "Couldn't access platform secure storage: {}"
  //   "No matching entry found in secure storage"
  //   "Data is not UTF-8 encoded"
  //   "Attribute '{}' is longer than platform limit of {} chars"
  //   "Attribute {} is invalid: {}"
  //   "Entry is matched by {} credentials: {}"
  // It never holds a secret.
  std::string text;

  bool operator==(const SecretError&) const = default;
};

// Items carry the attributes service, username and target ("default"), and are found again
// by exactly these.
class Entry {
 public:
  // Checks the attributes only; nothing stored is read or changed. A service or user name
  // holding a NUL character is refused (it would silently address another entry).
  static std::expected<Entry, SecretError> create(std::string_view service, std::string_view user);

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

  // The secret as text.
  std::expected<std::string, SecretError> get_password() const;
  // Creates the item, or replaces the secret of the one that matches.
  std::expected<void, SecretError> set_password(std::string_view secret) const;
  // Removes the matching item; NoEntry when there is none.
  std::expected<void, SecretError> delete_password() const;

 private:
  Entry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}
  std::string service_;
  std::string user_;
};

// Shorthands: Entry::create then the operation.
std::expected<std::string, SecretError> get_password(std::string_view service, std::string_view user);
std::expected<void, SecretError> set_password(std::string_view service, std::string_view user,
                                              std::string_view secret);
std::expected<void, SecretError> delete_password(std::string_view service, std::string_view user);

// Name of our Secret Service support, as named in the hint for a refused store.
inline constexpr std::string_view SECRET_SERVICE_FEATURE = "secret-service";

}  // namespace kestrova_core::secret_store
