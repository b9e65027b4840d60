/*
 * Stores, reads and removes one text secret per service and user name in the desktop Secret
 * Service, through libsecret's blocking calls. Each public operation first validates the names in
 * Entry::create. Next, search connects to the service and collects every item whose service,
 * username and target attributes match. Then single_unlocked demands exactly one item and unlocks
 * it, possibly through a desktop prompt, before its secret is read, replaced or deleted;
 * set_password alone accepts zero matches and creates a new item instead. GLib objects live in
 * unique_ptr wrappers so every early return releases them, and from_gerror sorts libsecret errors
 * into refused access or platform failure.
 */
#include "core/src/secret_store.h"

#include "core/src/error.h"

#include <fmt/format.h>

#include <libsecret/secret.h>

#include <memory>
#include <vector>

namespace kestrova_core::secret_store {
namespace {

// Owning wrappers for the GLib objects handed back by libsecret.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// One deleter serves every GObject type through ObjectPtr<T>; the void* parameter lets
// SecretService and SecretItem share it.
struct ObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

// SecretValue is a reference-counted boxed type rather than a GObject, so it needs its own unref.
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Written as the third attribute of every item created here and required by every search, so items
// stored without target "default" are never matched.
constexpr const char* TARGET = "default";

SecretError platform_failure(std::string_view what) {
  return {SecretErrorKind::PlatformFailure, fmt::format("Platform secure storage failure: {}", what)};
}
SecretError no_access(std::string_view what) {
  return {SecretErrorKind::NoStorageAccess, fmt::format("Couldn't access platform secure storage: {}", what)};
}
SecretError no_entry() { return {SecretErrorKind::NoEntry, "No matching entry found in secure storage"}; }

// A failed libsecret call. A locked collection and a dismissed prompt are the store
// refusing access; everything else is a failure of the store or of the bus.
SecretError from_gerror(const GError* error) {
  // A call that failed without setting an error still yields a message, and falls through to
  // PlatformFailure.
  const char* message = error && error->message ? error->message : "unknown error";
  if (error && (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))) {
    return no_access(message);
  }
  return platform_failure(message);
}

// Each call takes the process's shared connection to the service; libsecret keeps it once
// it succeeded, and a failed attempt (no bus yet) is retried at the next call.
std::expected<ObjectPtr<SecretService>, SecretError> connect() {
  GError* raw = nullptr;
  // The result is a reference to the process-wide service object; the ObjectPtr releases only this
  // reference.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  // When no service comes back, the error may be null; from_gerror then reports "unknown error" as
  // a platform failure.
  if (!service) return std::unexpected(from_gerror(error.get()));
  return ObjectPtr<SecretService>(service);
}

HashPtr attributes(const std::string& service, const std::string& user) {
  // The table is made without destroy functions, so unref frees only the table and never the
  // borrowed strings; callers keep service and user alive while the table is in use.
  HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  // The table borrows the strings; they outlive it.
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("target"), const_cast<char*>(TARGET));
  return table;
}

// Keeps the connection together with the items found through it, because single_unlocked needs
// that same service to unlock an item.
struct Match {
  ObjectPtr<SecretService> service;
  std::vector<ObjectPtr<SecretItem>> items;
};

// Every item carrying the entry's attributes, locked ones included.
std::expected<Match, SecretError> search(const std::string& service_name, const std::string& user) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto attrs = attributes(service_name, user);
  GError* raw = nullptr;
  // SECRET_SEARCH_ALL returns locked items too, and neither unlocks them nor loads their secrets.
  GList* found = secret_service_search_sync(service->get(), nullptr, attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
  ErrorPtr error(raw);
  if (error) {
    // On error, any partial list is released together with its item references before the failure
    // is reported.
    g_list_free_full(found, g_object_unref);
    return std::unexpected(from_gerror(error.get()));
  }
  Match match{std::move(*service), {}};
  // Each list element already holds a reference to its item; the ObjectPtr adopts it, so only the
  // list cells are freed next.
  for (GList* l = found; l; l = l->next) match.items.emplace_back(static_cast<SecretItem*>(l->data));
  g_list_free(found);
  return match;
}

// The one matching item, unlocked. Unlocking may show the desktop's prompt; a prompt that
// cannot be shown or is dismissed leaves the item locked: access refused.
std::expected<SecretItem*, SecretError> single_unlocked(Match& match) {
  if (match.items.empty()) return std::unexpected(no_entry());
  // Two or more items with the same attributes are refused rather than picked from; for 2 matches
  // the text reads "Entry is matched by 2 credentials: [pathA, pathB]".
  if (match.items.size() > 1) {
    std::string paths;
    for (const auto& item : match.items) {
      if (!paths.empty()) paths += ", ";
      // SecretItem derives from GDBusProxy, so its object path names the item on the bus.
      paths += g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(item.get()));
    }
    return std::unexpected(SecretError{SecretErrorKind::Ambiguous,
                                       fmt::format("Entry is matched by {} credentials: [{}]", match.items.size(), paths)});
  }
  SecretItem* item = match.items.front().get();
  if (secret_item_get_locked(item)) {
    // A single-element list built on the stack for the unlock call; it owns nothing and needs no
    // freeing.
    GList one{item, nullptr, nullptr};
    GError* raw = nullptr;
    secret_service_unlock_sync(match.service.get(), &one, nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    // Here every unlock error counts as refused access, unlike the other calls, which go through
    // from_gerror.
    if (error) return std::unexpected(no_access(error->message ? error->message : "unlock failed"));
    // The locked flag is a cached property, so it is re-read before being checked again.
    secret_item_refresh(item);
    // An unlock that reports no error but leaves the item locked, as a dismissed prompt does, is
    // still refused.
    if (secret_item_get_locked(item)) return std::unexpected(no_access("the collection is locked"));
  }
  return item;
}

ValuePtr text_value(std::string_view secret) {
  // The explicit length means the view needs no terminating NUL; the value is tagged text/plain.
  return ValuePtr(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
}

}  // namespace

// Only NUL is rejected; empty names are accepted and become empty attribute values.
std::expected<Entry, SecretError> Entry::create(std::string_view service, std::string_view user) {
  // Attributes travel as C strings: a NUL would cut the name and address another entry.
  if (service.find('\0') != std::string_view::npos) {
    return std::unexpected(SecretError{SecretErrorKind::Invalid, "Attribute service is invalid: contains a NUL character"});
  }
  if (user.find('\0') != std::string_view::npos) {
    return std::unexpected(SecretError{SecretErrorKind::Invalid, "Attribute username is invalid: contains a NUL character"});
  }
  return Entry(std::string(service), std::string(user));
}

std::expected<std::string, SecretError> Entry::get_password() const {
  auto match = search(service_, user_);
  if (!match) return std::unexpected(match.error());
  auto item = single_unlocked(*match);
  if (!item) return std::unexpected(item.error());
  GError* raw = nullptr;
  // The search did not load secrets, so the secret is fetched explicitly before it is read.
  if (!secret_item_load_secret_sync(*item, nullptr, &raw)) {
    ErrorPtr error(raw);
    return std::unexpected(from_gerror(error.get()));
  }
  ValuePtr value(secret_item_get_secret(*item));
  // A null value after a successful load is treated as refused access.
  if (!value) return std::unexpected(no_access("the store returned no secret"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The explicit length keeps any embedded NUL bytes, and a null pointer gives the empty string.
  std::string secret(bytes ? bytes : "", bytes ? length : 0);
  // A secret stored elsewhere as arbitrary bytes is refused as BadEncoding instead of being
  // returned as text.
  if (!error::is_valid_utf8(secret)) {
    return std::unexpected(SecretError{SecretErrorKind::BadEncoding, "Data is not UTF-8 encoded"});
  }
  return secret;
}

std::expected<void, SecretError> Entry::set_password(std::string_view secret) const {
  auto match = search(service_, user_);
  if (!match) return std::unexpected(match.error());
  auto value = text_value(secret);
  GError* raw = nullptr;
  // With no match, a new item is stored in the default collection; for user "alice" and service
  // "mail" its label is "alice for mail".
  if (match->items.empty()) {
    const std::string label = fmt::format("{} for {}", user_, service_);
    auto attrs = attributes(service_, user_);
    if (!secret_service_store_sync(match->service.get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), nullptr, &raw)) {
      ErrorPtr error(raw);
      return std::unexpected(from_gerror(error.get()));
    }
    return {};
  }
  // With one match, the item is unlocked and its secret replaced; with two or more, Ambiguous is
  // returned and nothing is written.
  auto item = single_unlocked(*match);
  if (!item) return std::unexpected(item.error());
  if (!secret_item_set_secret_sync(*item, value.get(), nullptr, &raw)) {
    ErrorPtr error(raw);
    return std::unexpected(from_gerror(error.get()));
  }
  return {};
}

std::expected<void, SecretError> Entry::delete_password() const {
  auto match = search(service_, user_);
  if (!match) return std::unexpected(match.error());
  auto item = single_unlocked(*match);
  if (!item) return std::unexpected(item.error());
  GError* raw = nullptr;
  // Deleting needs the item unlocked first; with no match, single_unlocked has already returned
  // NoEntry.
  if (!secret_item_delete_sync(*item, nullptr, &raw)) {
    ErrorPtr error(raw);
    return std::unexpected(from_gerror(error.get()));
  }
  return {};
}

// The shorthand functions validate the names on each call and keep no Entry between calls.
std::expected<std::string, SecretError> get_password(std::string_view service, std::string_view user) {
  auto entry = Entry::create(service, user);
  if (!entry) return std::unexpected(entry.error());
  return entry->get_password();
}

std::expected<void, SecretError> set_password(std::string_view service, std::string_view user,
                                              std::string_view secret) {
  auto entry = Entry::create(service, user);
  if (!entry) return std::unexpected(entry.error());
  return entry->set_password(secret);
}

std::expected<void, SecretError> delete_password(std::string_view service, std::string_view user) {
  auto entry = Entry::create(service, user);
  if (!entry) return std::unexpected(entry.error());
  return entry->delete_password();
}

}  // namespace kestrova_core::secret_store
