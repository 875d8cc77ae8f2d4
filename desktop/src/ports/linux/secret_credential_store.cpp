#include "ports/linux/secret_credential_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace kiv::ports {

namespace {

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

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

// Opens the connection to the Secret Service; nullptr when there is none.
SecretService* open_service() {
  ErrorHolder e;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e.error);
  return service;
}

// A lookup that found nothing looks the same whether the item is absent or
// the collection is locked; only an unlocked default collection means absent.
bool default_collection_locked(SecretService* service) {
  ErrorHolder e;
  SecretCollection* c =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e.error);
  if (!c) return false;
  const bool locked = secret_collection_get_locked(c);
  g_object_unref(c);
  return locked;
}

}  // namespace

struct SecretCredentialStore::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stop = false;

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stop || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
};

SecretCredentialStore::SecretCredentialStore(std::string service, std::chrono::milliseconds deadline)
    : worker_(std::make_shared<Worker>()), service_(std::move(service)), deadline_(deadline) {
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
template <class T, class W>
CredentialResult<T> run_task(const std::shared_ptr<W>& worker, std::chrono::milliseconds deadline,
                             std::function<CredentialResult<T>()> body) {
  auto promise = std::make_shared<std::promise<CredentialResult<T>>>();
  auto future = promise->get_future();
  {
    std::lock_guard lock(worker->mutex);
    worker->tasks.emplace_back([promise, body = std::move(body)] { promise->set_value(body()); });
  }
  worker->wake.notify_one();
  if (future.wait_for(deadline) != std::future_status::ready) return std::unexpected(CredentialFailure::failed);
  return future.get();
}
}  // namespace

CredentialResult<std::optional<std::string>> SecretCredentialStore::read(std::string_view account) {
  std::string acc(account);
  std::string svc = service_;
  return run_task<std::optional<std::string>>(
      worker_, deadline_, [acc, svc]() -> CredentialResult<std::optional<std::string>> {
        SecretService* service = open_service();
        if (!service) return std::unexpected(CredentialFailure::unavailable);
        ErrorHolder e;
        gchar* value = secret_password_lookup_sync(schema(), nullptr, &e.error, "service", svc.c_str(), "account",
                                                   acc.c_str(), nullptr);
        CredentialResult<std::optional<std::string>> out;
        if (e.error) {
          out = std::unexpected(CredentialFailure::failed);
        } else if (value) {
          out = std::optional<std::string>(value);
        } else if (default_collection_locked(service)) {
          out = std::unexpected(CredentialFailure::failed);
        } else {
          out = std::optional<std::string>{};
        }
        if (value) secret_password_free(value);
        g_object_unref(service);
        return out;
      });
}

CredentialResult<void> SecretCredentialStore::write(std::string_view account, std::string_view secret) {
  std::string acc(account);
  std::string value(secret);
  std::string svc = service_;
  return run_task<void>(worker_, deadline_, [acc, value, svc]() -> CredentialResult<void> {
    SecretService* service = open_service();
    if (!service) return std::unexpected(CredentialFailure::unavailable);
    ErrorHolder e;
    const std::string label = svc + " " + acc;
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &e.error,
                                   "service", svc.c_str(), "account", acc.c_str(), nullptr);
    g_object_unref(service);
    if (!ok || e.error) return std::unexpected(CredentialFailure::failed);
    return {};
  });
}

CredentialResult<bool> SecretCredentialStore::remove(std::string_view account) {
  std::string acc(account);
  std::string svc = service_;
  return run_task<bool>(worker_, deadline_, [acc, svc]() -> CredentialResult<bool> {
    SecretService* service = open_service();
    if (!service) return std::unexpected(CredentialFailure::unavailable);
    ErrorHolder e;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &e.error, "service", svc.c_str(), "account",
                                                        acc.c_str(), nullptr);
    const bool locked = !removed && !e.error && default_collection_locked(service);
    g_object_unref(service);
    if (e.error || locked) return std::unexpected(CredentialFailure::failed);
    return removed != FALSE;
  });
}

}  // namespace kiv::ports
