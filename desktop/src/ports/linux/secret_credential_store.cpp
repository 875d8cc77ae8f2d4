/*
 * Stores, reads and deletes passwords through libsecret's blocking calls without tying the caller
 * to their duration. Each public method copies its arguments into a task; run_task() queues it on
 * the Worker and waits for a promise, up to the deadline. The Worker is shared by the store and
 * its detached thread, so a call that hangs can outlast both the waiting caller and the store.
 * Failures come back as unavailable when no service answers, and as failed for errors, timeouts
 * and a locked default collection.
 */
#include "ports/linux/secret_credential_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ports/linux/handles.hpp"

namespace kiv::ports {

namespace {

// Name matching is off, so items are found by service and account alone, whatever schema name they
// carry. The null entry ends the attribute list, and the static storage keeps the returned pointer
// valid.
const SecretSchema* schema() {
  static const SecretSchema s = {"app.zenmar.windows.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// A password libsecret returned, wiped as it is freed.
struct SecretPasswordDeleter {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using SecretPassword = std::unique_ptr<gchar, SecretPasswordDeleter>;

using Service = GObjectPtr<SecretService>;

// Opens the connection to the Secret Service; null when there is none.
Service open_service() {
  GErrorPtr error;
  return Service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, out(error)));
}

// A lookup that found nothing looks the same whether the item is absent or
// the collection is locked; only an unlocked default collection means absent.
bool default_collection_locked(SecretService* service) {
  GErrorPtr error;
  GObjectPtr<SecretCollection> c(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, out(error)));
  // Without a collection object there is nothing to call locked, so the empty lookup stands as
  // absent.
  if (!c) return false;
  return secret_collection_get_locked(c.get());
}

}  // namespace

struct SecretCredentialStore::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  // Read and written under mutex, like tasks.
  bool stop = false;

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stop || !tasks.empty(); });
        // The wait ends with an empty queue just when stop is set. Tasks queued before the stop
        // are thus still run before the thread leaves.
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      // Runs with the mutex released, so others can queue work, and the destructor can set stop,
      // while a keyring call is pending.
      task();
    }
  }
};

SecretCredentialStore::SecretCredentialStore(std::string service, std::chrono::milliseconds deadline)
    : worker_(std::make_shared<Worker>()), service_(std::move(service)), deadline_(deadline) {
  // The thread holds its own reference to the Worker and does not touch the store. Being detached,
  // it is not waited for by the destructor.
  std::thread([w = worker_] { w->run(); }).detach();
}

SecretCredentialStore::~SecretCredentialStore() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stop = true;
  }
  worker_->wake.notify_all();
}

namespace {
// W is deduced because Worker is a private type that this free function cannot name.
template <class T, class W>
CredentialResult<T> run_task(const std::shared_ptr<W>& worker, std::chrono::milliseconds deadline,
                             std::function<CredentialResult<T>()> body) {
  // Shared because std::function needs a copyable task, and because the task may set its result
  // after the caller has given up.
  auto promise = std::make_shared<std::promise<CredentialResult<T>>>();
  auto future = promise->get_future();
  {
    std::lock_guard lock(worker->mutex);
    worker->tasks.emplace_back([promise, body = std::move(body)] { promise->set_value(body()); });
  }
  worker->wake.notify_one();
  // The deadline includes time spent queued behind earlier tasks. Giving up does not cancel the
  // task: a write reported as failed may still be carried out later.
  if (future.wait_for(deadline) != std::future_status::ready) return std::unexpected(CredentialFailure::failed);
  return future.get();
}
}  // namespace

CredentialResult<std::optional<std::string>> SecretCredentialStore::read(std::string_view account) {
  // Copied because a string_view could dangle once the caller has returned on a timeout.
  std::string acc(account);
  std::string svc = service_;
  return run_task<std::optional<std::string>>(
      worker_, deadline_, [acc, svc]() -> CredentialResult<std::optional<std::string>> {
        Service service = open_service();
        if (!service) return std::unexpected(CredentialFailure::unavailable);
        GErrorPtr error;
        SecretPassword value(secret_password_lookup_sync(schema(), nullptr, out(error), "service", svc.c_str(),
                                                         "account", acc.c_str(), nullptr));
        // A null value without an error means nothing was found, so the error is tested first.
        if (error) return std::unexpected(CredentialFailure::failed);
        if (value) return std::optional<std::string>(value.get());
        if (default_collection_locked(service.get())) return std::unexpected(CredentialFailure::failed);
        return std::optional<std::string>{};
      });
}

CredentialResult<void> SecretCredentialStore::write(std::string_view account, std::string_view secret) {
  std::string acc(account);
  std::string value(secret);
  std::string svc = service_;
  return run_task<void>(worker_, deadline_, [acc, value, svc]() -> CredentialResult<void> {
    Service service = open_service();
    if (!service) return std::unexpected(CredentialFailure::unavailable);
    GErrorPtr error;
    const std::string label = svc + " " + acc;
    // Storing under the same service and account replaces the item already there. The label is
    // what keyring programs display and takes no part in lookups.
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                   out(error), "service", svc.c_str(), "account", acc.c_str(), nullptr);
    service.reset();
    if (!ok || error) return std::unexpected(CredentialFailure::failed);
    return {};
  });
}

CredentialResult<bool> SecretCredentialStore::remove(std::string_view account) {
  std::string acc(account);
  std::string svc = service_;
  return run_task<bool>(worker_, deadline_, [acc, svc]() -> CredentialResult<bool> {
    Service service = open_service();
    if (!service) return std::unexpected(CredentialFailure::unavailable);
    GErrorPtr error;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, out(error), "service", svc.c_str(),
                                                        "account", acc.c_str(), nullptr);
    // FALSE can mean an error, no match or a locked collection. The lock is asked about just when
    // the other signs leave it open, and before service is released.
    const bool locked = !removed && !error && default_collection_locked(service.get());
    service.reset();
    if (error || locked) return std::unexpected(CredentialFailure::failed);
    // False here means there was no such item, which is a result and not a failure.
    return removed != FALSE;
  });
}

}  // namespace kiv::ports
