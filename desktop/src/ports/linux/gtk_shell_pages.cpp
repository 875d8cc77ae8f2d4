#include "ports/linux/gtk_shell_parts.hpp"

#include "ports/bridge_call.hpp"

namespace kiv::ports::gtk_shell_parts {

namespace {

constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.kiv;
  if (!handler || window.__KIV_IPC__) return;
  var post = handler.postMessage.bind(handler);
  var listeners = Object.create(null);
  var nextId = 1;
  function invoke(name, args) {
    var message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return post(message).then(function (text) {
      var envelope = JSON.parse(text);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    }, function (e) {
      throw String(e && e.message || e);
    });
  }
  function listen(event, callback) {
    var name = String(event);
    return invoke('plugin:event|listen', { event: name }).then(function () {
      var id = nextId++;
      (listeners[name] = listeners[name] || new Map()).set(id, callback);
      return function unlisten() {
        if (listeners[name]) listeners[name].delete(id);
      };
    });
  }
  function deliver(event, payload) {
    var set = listeners[event];
    if (!set) return;
    set.forEach(function (callback) {
      try { callback({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__KIV_IPC__', { value: invoke });
  Object.defineProperty(window, '__KIV_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__KIV__', { value: Object.freeze({ invoke: invoke, listen: listen }) });
})();
)JS";

std::string envelope(const Result<json::Value>& r) {
  json::Value e = json::Value::object();
  if (r) {
    e["ok"] = true;
    e["value"] = *r;
  } else {
    e["ok"] = false;
    e["error"] = r.error();
  }
  return json::write(e);
}

}  // namespace

// Serves kiv://localhost/<path> from the embedded assets.
void LinuxShell::serve(WebKitURISchemeRequest* request, gpointer) {
  LinuxShell* self = serving_;
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!self || !uri.starts_with(self->page_prefix_)) {
    const GErrorPtr err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  std::string_view rest = uri.substr(self->page_prefix_.size() - 1);  // keeps the leading "/"
  rest = rest.substr(0, rest.find_first_of("?#"));
  Result<PageAsset> page = self->setup_.serve_page ? self->setup_.serve_page(rest) : fail("no pages");
  if (!page) {
    const GErrorPtr err(g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", page.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  const GBytesPtr body(g_bytes_new(page->bytes.data(), page->bytes.size()));
  const GObjectPtr<GInputStream> in(g_memory_input_stream_new_from_bytes(body.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(in.get(), static_cast<gint64>(page->bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page->media_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", self->setup_.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean LinuxShell::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* v = static_cast<View*>(data);
  LinuxShell* self = v->shell;
  JSCContext* ctx = jsc_value_get_context(message);
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  auto answer = [self, reply, ctx](Result<json::Value> r) {
    std::string text = envelope(r);
    auto deliver = [reply, ctx, text] {
      const GObjectPtr<JSCValue> value(jsc_value_new_string(ctx, text.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    if (self->on_main_thread()) {
      deliver();
    } else {
      (void)self->post(deliver);
    }
  };

  if (!jsc_value_is_string(message)) {
    answer(fail("invalid call"));
    return TRUE;
  }
  const GCharPtr raw(jsc_value_to_string(message));
  auto call_message = parse_bridge_call(raw ? raw.get() : "");
  if (!call_message) {
    answer(fail(call_message.error()));
    return TRUE;
  }
  std::string name = std::move(call_message->name);
  json::Value args = std::move(call_message->args);

  PageOrigin origin = self->is_own_page(webkit_web_view_get_uri(v->web)) ? PageOrigin::local : PageOrigin::remote;
  const CallRoute route =
      self->setup_.route_call ? self->setup_.route_call(name, v->label, origin) : CallRoute::refused;
  switch (route) {
    case CallRoute::refused:
      answer(
          fail(self->setup_.refusal_text ? self->setup_.refusal_text(name) : fmt::format("Command {} refused", name)));
      return TRUE;
    case CallRoute::shell_command: answer(self->shell_command(*v, name, args)); return TRUE;
    case CallRoute::own_command: break;
  }
  Invocation call{name, std::move(args), v->label, Reply(name, answer)};
  bool handled = self->hooks_.invoke && self->hooks_.invoke(std::move(call));
  // A call that was not handled comes back unanswered: the shell answers it.
  if (!handled) call.reply.answer(fail(fmt::format("Command {} not found", name)));
  return TRUE;
}

// The built-in commands of ports::kServedShellCommands, each one here; the
// pages use the event subscription only.
Result<json::Value> LinuxShell::shell_command(View& v, const std::string& name, const json::Value& args) {
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") return json::Value();
  if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      return fail("invalid args `event` for command `emit`: missing or not a string");
    }
    json::Value payload = args.contains("payload") ? args["payload"] : json::Value();
    if (auto s = emit(args["event"].get<std::string>(), payload); !s) return fail(s.error());
    return json::Value();
  }
  if (name == "plugin:window|title") {
    auto t = title(v.label);
    if (!t) return fail(t.error());
    return json::Value(*t);
  }
  if (name == "plugin:window|is_visible") return json::Value(is_visible(v.label));
  if (name == "plugin:app|name") return json::Value(setup_.product_name);
  return fail(fmt::format("Command {} not supported", name));
}

// A load is watched from its request to its end: every load event starts
// the wait again. A load that makes no progress for the setup's patience is
// made again; when no view's page made progress meanwhile, the view's web
// process is ended first (a stuck one holds the next load too). A load that
// failed is made again after the same wait, and a web process that ended
// loads its views' pages again. Each further attempt before the page
// finishes waits twice as long, so a page that cannot load is tried ever
// more rarely.
void LinuxShell::load_page(View& v) {
  v.cut = View::Cut::none;
  webkit_web_view_load_uri(v.web, v.url.c_str());
  watch_load(v);
}

std::chrono::milliseconds LinuxShell::patience(const View& v) const {
  return setup_.page_patience * (1u << std::min(v.attempts, 4u));
}

void LinuxShell::watch_load(View& v) {
  stop_watch(v);
  const auto wait = std::max<std::int64_t>(patience(v).count(), 1);
  v.watch = g_timeout_add(static_cast<guint>(std::min<std::int64_t>(wait, G_MAXUINT)), &LinuxShell::on_no_progress, &v);
}

void LinuxShell::stop_watch(View& v) {
  if (v.watch) g_source_remove(v.watch);
  v.watch = 0;
}

void LinuxShell::trouble(const View& v, const std::string& what) {
  if (hooks_.page_trouble) hooks_.page_trouble(v.label, what);
}

std::string LinuxShell::seconds_text(std::chrono::milliseconds ms) {
  return ms.count() % 1000 == 0 ? fmt::format("{} s", ms.count() / 1000) : fmt::format("{} ms", ms.count());
}

gboolean LinuxShell::on_no_progress(gpointer data) {
  auto* v = static_cast<View*>(data);
  LinuxShell* self = v->shell;
  v->watch = 0;
  if (!v->web) return G_SOURCE_REMOVE;
  const std::chrono::milliseconds waited_for = self->patience(*v);
  const std::string waited = seconds_text(waited_for);
  ++v->attempts;
  if (v->cut == View::Cut::failed) {
    self->trouble(*v, fmt::format("the failed load is {} old, loading the page again", waited));
    self->load_page(*v);
    return G_SOURCE_REMOVE;
  }
  // Web processes that load another view's page are only slow, and ending
  // this view's process (shared with that view or not) could cost it its
  // load too.
  if (std::chrono::steady_clock::now() - self->last_progress_ < waited_for) {
    self->trouble(*v, fmt::format("no load progress for {}, loading the page again", waited));
    self->load_page(*v);
    return G_SOURCE_REMOVE;
  }
  self->trouble(*v, fmt::format("no load progress for {}, ending its web process and loading the page again", waited));
  // Views sharing the process hear that it ended and load their pages
  // again; this one loads its own page right after.
  v->ending_process = true;
  webkit_web_view_terminate_web_process(v->web);
  v->ending_process = false;
  self->load_page(*v);
  return G_SOURCE_REMOVE;
}

bool LinuxShell::crash_allows_reload(View& v) const {
  const auto now = std::chrono::steady_clock::now();
  if (v.crashes > 0 && now - v.last_crash > setup_.crash_row_gap) v.crashes = 0;
  ++v.crashes;
  v.last_crash = now;
  return v.crashes <= setup_.crash_reloads;
}

void LinuxShell::give_up_page(View& v) {
  stop_watch(v);
  trouble(v, fmt::format("web process crashed {} times in a row, the page is not loaded again", v.crashes));
  if (hooks_.page_lost) hooks_.page_lost(v.label);
}

void LinuxShell::on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->ending_process || !v->web) return;
  LinuxShell* self = v->shell;
  // A process that crashes again and again is not started forever.
  if (reason == WEBKIT_WEB_PROCESS_CRASHED && !self->crash_allows_reload(*v)) {
    self->give_up_page(*v);
    return;
  }
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  // A process the shell ended for another view's sake loads again at once.
  if (v->attempts == 0 || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    ++v->attempts;
    self->trouble(*v, fmt::format("web process {}, loading the page again", why));
    self->load_page(*v);
    return;
  }
  // Again before the page came back: the next attempt waits.
  self->trouble(*v, fmt::format("web process {}, loading the page again in {}", why, seconds_text(self->patience(*v))));
  v->cut = View::Cut::failed;
  self->watch_load(*v);
}

gboolean LinuxShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* v = static_cast<View*>(data);
  // A load that another one replaced, or that the policy stopped, is no
  // failure of the page.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    v->cut = View::Cut::replaced;
    return FALSE;
  }
  v->cut = View::Cut::failed;
  v->shell->trouble(*v, fmt::format("load of {} failed: {}", uri ? uri : "", error ? error->message : ""));
  return FALSE;
}

void LinuxShell::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* v = static_cast<View*>(data);
  // The end of a load that failed or was replaced (by the shell's own next
  // attempt, too) is no progress.
  if (event != WEBKIT_LOAD_FINISHED || v->cut == View::Cut::none) {
    v->shell->last_progress_ = std::chrono::steady_clock::now();
  }
  if (event != WEBKIT_LOAD_FINISHED || v->cut == View::Cut::failed) {
    // Progress; or a failed load, tried again once the wait is over.
    v->shell->watch_load(*v);
  } else if (v->cut == View::Cut::replaced) {
    // The load that replaced this one is still watched.
    v->cut = View::Cut::none;
  } else {
    stop_watch(*v);
    v->attempts = 0;
  }
  if (event == WEBKIT_LOAD_FINISHED) tell_compositing(*v);
  if (!v->shell->hooks_.page_load) return;
  if (event == WEBKIT_LOAD_STARTED) v->shell->hooks_.page_load(v->label, PageLoadEvent::started);
  if (event == WEBKIT_LOAD_FINISHED) v->shell->hooks_.page_load(v->label, PageLoadEvent::finished);
}

gboolean LinuxShell::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
  auto* v = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    if (!v->shell->is_own_page(webkit_uri_request_get_uri(req))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace kiv::ports::gtk_shell_parts

namespace kiv::ports {

std::string_view bridge_script() { return gtk_shell_parts::kBridge; }

}  // namespace kiv::ports
