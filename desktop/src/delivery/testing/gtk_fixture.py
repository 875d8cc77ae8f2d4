# A GTK 3 window with named fields for the delivery tests. Commands on stdin,
# one per line: "focus NAME", "get NAME" (answers the text as one JSON line), "clear NAME",
# "quit". Prints "ready" once the window is shown and focused.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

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


def text_of(name):
    w = fields[name]
    if isinstance(w, Gtk.TextView):
        b = w.get_buffer()
        return b.get_text(b.get_start_iter(), b.get_end_iter(), True)
    return w.get_text()


def on_line(source, condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    parts = line.rstrip("\n").split(" ", 1)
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
