// The keychain on the Secret Service of the user's session bus (libsecret).
//
// Items carry the attributes "service" and "account" under one schema; new
// items go to the default collection (gnome-keyring's "login"). Nothing here
// asks the user to unlock anything: a locked item or collection is reported
// as Locked instead of raising a prompt that could wait forever.

#include <libsecret/secret.h>

#include <string>
#include <utility>

#include "platform/keychain/keychain.h"

namespace kavrel::platform::keychain {

namespace {

const SecretSchema* schema() {
  // Static because one schema serves all searches and stores. SECRET_SCHEMA_DONT_MATCH_NAME makes
  // a search compare the attributes only, not the schema's name, and the null entry ends the
  // attribute list.
  static const SecretSchema kSchema = {
      "org.kavrel.Keychain",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Owns a GError.
struct ErrorBox {
  GError* error = nullptr;
  ~ErrorBox() {
    if (error) g_error_free(error);
  }
  // GLib expects the pointer to be null when a call starts, so use a fresh ErrorBox for each call;
  // reusing a filled one would also leak the first error.
  GError** out() { return &error; }
};

// Turns a GLib error into one of the four kinds, with the failed step in front of the text: a null
// error while "searching the keychain" gives "searching the keychain: unknown error" and Failure.
// Codes are compared only together with their domain, since the same number means something else
// in another domain.
Error to_error(const GError* e, std::string_view doing) {
  std::string message = std::string(doing) + ": " + (e && e->message ? e->message : "unknown error");
  if (!e) return Error{Error::Kind::Failure, message};
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return Error{Error::Kind::Locked, message};
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
        return Error{Error::Kind::NoService, message};
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return Error{Error::Kind::AccessDenied, message};
      // Other D-Bus errors match nothing below either and end as Failure.
      default:
        break;
    }
  }
  // A dismissed prompt ends the call as cancelled: the user refused.
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) return Error{Error::Kind::AccessDenied, message};
  return Error{Error::Kind::Failure, message};
}

// Lets unique_ptr drop its one GObject reference on every return path.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;
using CollectionPtr = std::unique_ptr<SecretCollection, Unref>;

// Owns the list and one reference to each item in it. A null list means no items, and freeing it
// does nothing.
struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  // Empties the source, so the items are released once when find() hands its list to the caller.
  ItemList(ItemList&& o) noexcept : items(std::exchange(o.items, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Attributes {
  GHashTable* table;
  // The table frees keys and values with g_free, so even the fixed names are duplicated. g_strndup
  // takes the length because a string_view need not end in a zero.
  Attributes(std::string_view service, std::string_view account)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("account"), g_strndup(account.data(), account.size()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

std::expected<ServicePtr, Error> open_service() {
  ErrorBox err;
  SecretService* service =
      secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, err.out());
  if (!service) {
    // Without a session bus, or with nobody owning the Secret Service name, there is no keychain.
    Error e = to_error(err.error, "opening the Secret Service");
    // At this step an unclassified failure still means that no service could be reached. Locked
    // and AccessDenied keep their kinds.
    if (e.kind == Error::Kind::Failure) e.kind = Error::Kind::NoService;
    return std::unexpected(std::move(e));
  }
  return ServicePtr(service);
}

// The items of (service, account), without unlocking anything.
std::expected<ItemList, Error> find(SecretService* service, std::string_view svc, std::string_view account) {
  Attributes attrs(svc, account);
  ErrorBox err;
  ItemList list;
  // SECRET_SEARCH_ALL asks for all matches instead of just the first. Neither unlocking nor
  // loading secrets is requested, so locked items are listed as well and get() has to load each
  // secret itself.
  list.items = secret_service_search_sync(service, schema(), attrs.table, SECRET_SEARCH_ALL, nullptr, err.out());
  // The error decides, not the list: a null list without an error just means that nothing matched.
  if (err.error) return std::unexpected(to_error(err.error, "searching the keychain"));
  return list;
}

// New items go to the default collection: it must exist and be unlocked. A
// session whose keyring was never set up at a login (gnome-keyring started by
// the bus, no "login" collection) has none, and creating one would need a prompt.
std::expected<void, Error> default_collection_usable(SecretService* service) {
  ErrorBox err;
  CollectionPtr collection(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, err.out()));
  if (err.error) return std::unexpected(to_error(err.error, "opening the default collection"));
  // A null collection without an error means that the default alias points to nothing, so this
  // test has to follow the one for errors.
  if (!collection) return std::unexpected(Error{Error::Kind::Failure, "the keychain has no default collection"});
  if (secret_collection_get_locked(collection.get()))
    return std::unexpected(Error{Error::Kind::Locked, "the default keychain collection is locked"});
  return {};
}

class SecretServiceKeychain final : public Keychain {
 public:
  // Returns the first secret it can read. No match gives an empty optional, while matches that
  // yield no secret give Locked, so a caller can tell "never stored" from "not readable now".
  std::expected<std::optional<std::string>, Error> get(std::string_view service, std::string_view account) override {
    auto svc = open_service();
    if (!svc) return std::unexpected(svc.error());
    auto found = find(svc->get(), service, account);
    if (!found) return std::unexpected(found.error());
    if (!found->items) return std::optional<std::string>{};
    for (GList* l = found->items; l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      // Another item with the same attributes may sit in an unlocked collection, so the search
      // goes on.
      if (secret_item_get_locked(item)) continue;
      ErrorBox err;
      if (!secret_item_load_secret_sync(item, nullptr, err.out()))
        return std::unexpected(to_error(err.error, "reading a keychain item"));
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // Built from the reported length, so zero bytes inside a secret survive. The copy must be
      // made before the unref, because the bytes belong to the value.
      std::string secret(bytes ? bytes : "", bytes ? length : 0);
      secret_value_unref(value);
      return std::optional<std::string>(std::move(secret));
    }
    return std::unexpected(Error{Error::Kind::Locked, "the keychain item is locked"});
  }

  // Both checks come before the write: the default collection must be usable and no matching item
  // may be locked. The store itself replaces an item with the same attributes in the default
  // collection.
  std::expected<void, Error> set(std::string_view service, std::string_view account,
                                 std::string_view secret) override {
    auto svc = open_service();
    if (!svc) return std::unexpected(svc.error());
    if (auto usable = default_collection_usable(svc->get()); !usable) return std::unexpected(usable.error());
    // An item of the same attributes in a locked collection elsewhere cannot be replaced.
    auto found = find(svc->get(), service, account);
    if (!found) return std::unexpected(found.error());
    for (GList* l = found->items; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data)))
        return std::unexpected(Error{Error::Kind::Locked, "the keychain item is locked"});

    Attributes attrs(service, account);
    // Only for display in keyring tools, as in "mail (anna)"; lookups go by the attributes.
    std::string label = std::string(service) + " (" + std::string(account) + ")";
    // The explicit length means that the secret needs no terminating zero.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    ErrorBox store_err;
    gboolean ok = secret_service_store_sync(svc->get(), schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, nullptr, store_err.out());
    // Released before the result is tested, so the error path does not leak it.
    secret_value_unref(value);
    if (!ok) return std::unexpected(to_error(store_err.error, "writing a keychain item"));
    return {};
  }

  std::expected<bool, Error> remove(std::string_view service, std::string_view account) override {
    auto svc = open_service();
    if (!svc) return std::unexpected(svc.error());
    auto found = find(svc->get(), service, account);
    if (!found) return std::unexpected(found.error());
    if (!found->items) return false;
    // A separate pass before any deletion: if one of several matches is locked, the call fails
    // with all of them still in place.
    for (GList* l = found->items; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data)))
        return std::unexpected(Error{Error::Kind::Locked, "the keychain item is locked"});
    for (GList* l = found->items; l; l = l->next) {
      ErrorBox err;
      // Stops at the first failure; matches deleted before it stay deleted, and calling again
      // handles the rest.
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, err.out()))
        return std::unexpected(to_error(err.error, "deleting a keychain item"));
    }
    return true;
  }

  // Runs the same service and collection checks that set() starts with. It names no item, so set()
  // can still fail with Locked for one that already exists in a locked collection.
  std::expected<void, Error> check_writable() override {
    auto svc = open_service();
    if (!svc) return std::unexpected(svc.error());
    return default_collection_usable(svc->get());
  }
};

}  // namespace

// Creating the object contacts nothing. Each operation opens the service anew, so a session
// without a keychain shows up as an error from the first call, not here.
std::shared_ptr<Keychain> secret_service() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace kavrel::platform::keychain
