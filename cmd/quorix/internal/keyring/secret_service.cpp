// The Secret Service through libsecret. Items are made without a schema so that they carry only
// the "service" and "username" attributes, as other tools on the desktop look them up.
#include <libsecret/secret.h>

#include "cmd/quorix/internal/keyring/keyring.hpp"

namespace quorix::keyring {

namespace errors = brisel::errors;

namespace {

// Compared as a whole string with each collection's D-Bus object path in collection().
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

// Holds the GError of a GLib call and frees it at scope end. GLib wants the pointer null on entry,
// so one GErr serves several calls in a row only as long as the earlier ones set no error.
struct GErr {
  GError* e = nullptr;
  ~GErr() {
    if (e != nullptr) g_error_free(e);
  }
  GError** out() { return &e; }
};

// Takes over a reference the caller already owns and drops it at scope end; it adds none itself.
// Copying is deleted because two copies would each unref the same reference.
template <typename T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* q = nullptr) : p(q) {}
  ~Ref() {
    if (p != nullptr) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// Stripping rewrites the message in place, so it is done on a copy and the caller's error stays
// intact. A message such as "GDBus.Error:org.example.Failed: no reply" comes out as "no reply".
// Null is accepted, so callers can pass err.e unchecked.
std::string plainMessage(GError* e) {
  if (e == nullptr) return "unknown failure";
  GError* copy = g_error_copy(e);
  g_dbus_error_strip_remote_error(copy);
  std::string s = copy->message;
  g_error_free(copy);
  return s;
}

// Separates a bus on which nobody provides the Secret Service from one whose service failed.
// connect() turns only the former into ErrNoKeyring.
bool meansNoService(GError* e) {
  return e != nullptr && (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
}

error noKeyring(GError* e) { return errors::Errorf("%w: %s", ErrNoKeyring, plainMessage(e)); }

// The table has no destroy functions and borrows its keys and values, so both strings must outlive
// it. The callers keep to this by passing their own parameters and releasing the table before they
// return.
GHashTable* attributes(const std::string& service, const std::string& user) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(a, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  return a;
}

// The connected service, or ErrNoKeyring when there is no bus or no Secret Service on it.
Result<SecretService*> connect() {
  GErr err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
  if (bus == nullptr) return noKeyring(err.e);
  // The bus was opened only to see whether it is there: failure at that step always counts as no
  // keyring, while failure at the next one is sorted by its error code.
  g_object_unref(bus);
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
  if (svc == nullptr) {
    if (meansNoService(err.e)) return noKeyring(err.e);
    return errors::New("connect to the keyring: " + plainMessage(err.e));
  }
  return svc;
}

// The login collection, or the default one when there is no login collection; unlocked.
Result<SecretCollection*> collection(SecretService* svc) {
  GErr err;
  SecretCollection* found = nullptr;
  // The collections have to be loaded first; without that, the getter below has no list to return.
  if (secret_service_load_collections_sync(svc, nullptr, err.out())) {
    GList* all = secret_service_get_collections(svc);
    for (GList* l = all; l != nullptr; l = l->next) {
      auto* c = static_cast<SecretCollection*>(l->data);
      if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(c)), kLoginCollection) == 0) {
        // Takes a reference of its own, because freeing the list below drops the one held by each
        // element.
        found = static_cast<SecretCollection*>(g_object_ref(c));
        break;
      }
    }
    g_list_free_full(all, g_object_unref);
  } else {
    return errors::New("list keyring collections: " + plainMessage(err.e));
  }
  if (found == nullptr) {
    // Null without an error means that the alias points at no collection, which is told apart from
    // a failed lookup below.
    found = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, err.out());
    if (found == nullptr) {
      if (err.e != nullptr) return errors::New("open the default keyring collection: " + plainMessage(err.e));
      // Nothing can be stored, and nothing was stored, in a collection that does not exist (a
      // keyring with only its session collection): the same as no keyring at all.
      return errors::Errorf("%w: %s", ErrNoKeyring, "the keyring has neither a login nor a default collection");
    }
  }
  // Unlocking may put a prompt before the user and block until it is answered. Success is judged
  // by whether an unlocked object came back, since a dismissed prompt can end with neither object
  // nor error.
  if (secret_collection_get_locked(found)) {
    GList* objs = g_list_append(nullptr, found);
    GList* unlocked = nullptr;
    GErr uerr;
    secret_service_unlock_sync(svc, objs, nullptr, &unlocked, uerr.out());
    bool ok = unlocked != nullptr;
    // This list only borrows `found`, so just its links are freed; the unlocked list owns its
    // elements and needs the full release.
    g_list_free(objs);
    g_list_free_full(unlocked, g_object_unref);
    if (!ok) {
      g_object_unref(found);
      return errors::New("unlock the keyring: " + (uerr.e ? plainMessage(uerr.e) : std::string("dismissed")));
    }
  }
  return found;
}

// Keeps no state between calls: each one connects, picks the collection and unlocks it anew. The
// Ref for the collection is declared after the one for the service, so it is released first.
class SecretServiceKeyring final : public Keyring {
 public:
  Result<std::string> Get(const std::string& service, const std::string& user) override {
    auto svc = connect();
    if (!svc.ok()) return svc.err();
    Ref<SecretService> s(*svc);
    auto col = collection(s.p);
    if (!col.ok()) return col.err();
    Ref<SecretCollection> c(*col);
    GErr err;
    GHashTable* attrs = attributes(service, user);
    // Without SECRET_SEARCH_ALL the search yields at most one item, which is all a read needs. An
    // empty list is a failure only when err was set; otherwise nothing matched.
    GList* items = secret_collection_search_sync(
        c.p, nullptr, attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, err.out());
    g_hash_table_unref(attrs);
    if (items == nullptr) {
      if (err.e != nullptr) return errors::New("search the keyring: " + plainMessage(err.e));
      return ErrNotFound;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_secret(item);
    // An item can come back without its secret despite the load flag, so it is loaded once more
    // before giving up.
    if (value == nullptr && secret_item_load_secret_sync(item, nullptr, err.out())) value = secret_item_get_secret(item);
    // `value` carries its own reference and outlives the items freed here.
    g_list_free_full(items, g_object_unref);
    if (value == nullptr) return errors::New("read the keyring item: " + (err.e ? plainMessage(err.e) : std::string("no secret")));
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    // Built with the explicit length, so a secret containing zero bytes is returned whole.
    std::string out(data, len);
    secret_value_unref(value);
    return out;
  }

  error Set(const std::string& service, const std::string& user, const std::string& secret) override {
    auto svc = connect();
    if (!svc.ok()) return svc.err();
    Ref<SecretService> s(*svc);
    auto col = collection(s.p);
    if (!col.ok()) return col.err();
    Ref<SecretCollection> c(*col);
    GErr err;
    GHashTable* attrs = attributes(service, user);
    std::string label = "Password for '" + user + "' on '" + service + "'";
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain; charset=utf8");
    // The replace flag overwrites an item with the same attributes; without it a second Set would
    // leave two items that match the same search.
    SecretItem* item = secret_item_create_sync(c.p, nullptr, attrs, label.c_str(), value, SECRET_ITEM_CREATE_REPLACE, nullptr, err.out());
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (item == nullptr) return errors::New("store in the keyring: " + plainMessage(err.e));
    g_object_unref(item);
    return nullptr;
  }

  error Delete(const std::string& service, const std::string& user) override {
    auto svc = connect();
    if (!svc.ok()) return svc.err();
    Ref<SecretService> s(*svc);
    auto col = collection(s.p);
    if (!col.ok()) return col.err();
    Ref<SecretCollection> c(*col);
    GErr err;
    GHashTable* attrs = attributes(service, user);
    // Asks for every match, unlike Get, so that no duplicate survives to be found by a later Get.
    GList* items = secret_collection_search_sync(c.p, nullptr, attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                                 nullptr, err.out());
    g_hash_table_unref(attrs);
    if (items == nullptr) {
      if (err.e != nullptr) return errors::New("search the keyring: " + plainMessage(err.e));
      return ErrNotFound;
    }
    error result;
    for (GList* l = items; l != nullptr; l = l->next) {
      GErr derr;
      // A failure doesn't stop the loop, and the first one is kept. With three items of which the
      // second fails, the third is still tried and the second's error is returned.
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, derr.out()) && !result) {
        result = errors::New("delete from the keyring: " + plainMessage(derr.e));
      }
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }
};

}  // namespace

std::shared_ptr<Keyring> NewSecretService() { return std::make_shared<SecretServiceKeyring>(); }

}  // namespace quorix::keyring
