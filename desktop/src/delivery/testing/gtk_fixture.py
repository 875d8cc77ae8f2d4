# A GTK 3 window with named fields for the delivery tests. Commands on stdin,
# one per line: "focus NAME", "get NAME" (answers the text as one JSON line), "clear NAME" (both
# after every event that reached the window before them), "own_clipboard" (takes CLIPBOARD with the seeded targets below), "quit".
# Prints "ready" once the window is shown and focused.
#   --log PATH        appends {"field", "text", "t_ns"} for every text change and
#                     {"focus", "t_ns"} for the window's focus changes, t_ns on CLOCK_MONOTONIC
#   --paste-delay S   a field asked to paste is busy for S seconds first, so it reads the
#                     clipboard that late (with the time of the keys that asked)
#   --paste-later S   a field asked to paste reads the clipboard S seconds later, staying
#                     responsive meanwhile
#   --dump-clipboard  prints every data target of CLIPBOARD as one JSON line
#                     {"targets": {name: base64}} and exits
import base64
import json
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

# What "own_clipboard" offers: two text targets, HTML and a binary target.
SEEDED = {
    "UTF8_STRING": "剪贴板原有 clipboard".encode(),
    "text/plain;charset=utf-8": "剪贴板原有 clipboard".encode(),
    "text/html": "<b>剪贴板</b> clipboard".encode(),
    "application/x-kiv-test-bytes": bytes([0, 1, 2, 0xFE, 0xFF, 0, 0x80, 10, 13]),
}
# Targets that describe the selection rather than hold data.
META_TARGETS = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE"}
CLIPBOARD = Gdk.Atom.intern("CLIPBOARD", False)


def dump_clipboard():
    clipboard = Gtk.Clipboard.get(CLIPBOARD)
    ok, atoms = clipboard.wait_for_targets()
    out = {}
    for atom in atoms if ok else []:
        name = atom.name()
        if name in META_TARGETS:
            continue
        data = clipboard.wait_for_contents(atom)
        out[name] = base64.b64encode(data.get_data() if data else b"").decode()
    print(json.dumps({"targets": out}, sort_keys=True), flush=True)


if "--dump-clipboard" in sys.argv:
    dump_clipboard()
    sys.exit(0)

log_path = sys.argv[sys.argv.index("--log") + 1] if "--log" in sys.argv else None
paste_delay = float(sys.argv[sys.argv.index("--paste-delay") + 1]) if "--paste-delay" in sys.argv else 0
paste_later = float(sys.argv[sys.argv.index("--paste-later") + 1]) if "--paste-later" in sys.argv else 0

window = Gtk.Window(title="Kiv delivery fixture")
window.set_default_size(500, 300)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
window.add(box)
fields = {}


def entry(name, visible=True, editable=True, sensitive=True):
    e = Gtk.Entry()
    e.set_visibility(visible)
    e.set_editable(editable)
    e.set_sensitive(sensitive)
    e.get_accessible().set_name(name)
    box.pack_start(e, False, False, 0)
    fields[name] = e


entry("entry")
entry("password", visible=False)
entry("readonly", editable=False)
entry("insensitive", sensitive=False)
view = Gtk.TextView()
view.get_accessible().set_name("textview")
view.set_size_request(400, 100)
box.pack_start(view, True, True, 0)
fields["textview"] = view


def log_change(name):
    if not log_path:
        return
    line = json.dumps({"field": name, "text": text_of(name), "t_ns": time.clock_gettime_ns(time.CLOCK_MONOTONIC)})
    with open(log_path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def log_focus(_widget, event):
    if log_path:
        line = json.dumps({"focus": bool(event.in_), "t_ns": time.clock_gettime_ns(time.CLOCK_MONOTONIC)})
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")
    return False


def busy_before_paste(_widget):
    # Blocks the main loop inside the key's handling: the paste then asks for
    # the clipboard late, still with the key's time.
    time.sleep(paste_delay)
    return False


deferred = set()


def paste_later_on(widget):
    # The first request is put off; the one sent from the timer goes through.
    if widget in deferred:
        deferred.discard(widget)
        return False
    widget.stop_emission_by_name("paste-clipboard")

    def paste():
        deferred.add(widget)
        widget.emit("paste-clipboard")
        return False

    GLib.timeout_add(int(paste_later * 1000), paste)
    return True


if paste_delay:
    for widget in fields.values():
        widget.connect("paste-clipboard", busy_before_paste)
if paste_later:
    for widget in fields.values():
        widget.connect("paste-clipboard", paste_later_on)

window.connect("focus-in-event", log_focus)
window.connect("focus-out-event", log_focus)
for field_name, widget in fields.items():
    source = widget.get_buffer() if isinstance(widget, Gtk.TextView) else widget
    source.connect("changed", lambda _w, n=field_name: log_change(n))

owner = Gtk.Invisible()
owner.realize()


def serve_selection(_widget, selection, _info, _time):
    target = selection.get_target().name()
    if target in SEEDED:
        selection.set(selection.get_target(), 8, SEEDED[target])


owner.connect("selection-get", serve_selection)


def own_clipboard():
    Gtk.selection_clear_targets(owner, CLIPBOARD)
    for target in SEEDED:
        Gtk.selection_add_target(owner, CLIPBOARD, Gdk.Atom.intern(target, False), 0)
    return Gtk.selection_owner_set(owner, CLIPBOARD, Gdk.CURRENT_TIME)


def text_of(name):
    w = fields[name]
    if isinstance(w, Gtk.TextView):
        b = w.get_buffer()
        return b.get_text(b.get_start_iter(), b.get_end_iter(), True)
    return w.get_text()


def settle():
    """Handles every event the server has sent us so far: keys that reached
    the window before a command count before it."""
    Gdk.Display.get_default().sync()
    while Gtk.events_pending():
        Gtk.main_iteration_do(False)


def on_line(source, condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    parts = line.rstrip("\n").split(" ", 1)
    if parts[0] in ("get", "clear"):
        settle()
    if parts[0] == "focus":
        window.present()
        fields[parts[1]].grab_focus()
        print(json.dumps({"focused": parts[1]}), flush=True)
    elif parts[0] == "get":
        print(json.dumps({"text": text_of(parts[1])}), flush=True)
    elif parts[0] == "clear":
        w = fields[parts[1]]
        if isinstance(w, Gtk.TextView):
            w.get_buffer().set_text("")
        else:
            w.set_text("")
        print(json.dumps({"cleared": parts[1]}), flush=True)
    elif parts[0] == "own_clipboard":
        print(json.dumps({"owned": bool(own_clipboard())}), flush=True)
    elif parts[0] == "quit":
        Gtk.main_quit()
        return False
    return True


def on_shown(*_):
    fields["entry"].grab_focus()
    print("ready", flush=True)
    return False


window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.timeout_add(200, on_shown)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
Gtk.main()
