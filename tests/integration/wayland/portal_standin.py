#!/usr/bin/python3
"""Serves the desktop portal's RemoteDesktop and ScreenCast interfaces on a test session bus and
forwards them to headless mutter's own remote-desktop API, as the GNOME portal backend does once
the user has agreed. No dialog: what the user answers is a set of switches, set on the command line
or through the control object at /org/quorvane/PortalStandin (interface org.quorvane.PortalStandin).

What the real portals do that the switches reproduce:
- the dialog's "Allow remote interaction" switch is off in every new dialog; shared with it off,
  Start answers devices 0 (the screen is still shared), and a portal of version 2 hands out a
  restore token that later resumes that same grant, still without devices, and asks nothing;
- a Cancel answers Start with response 1 and then closes the session (Session.Closed);
- mutter 48 drops a session's screen-cast streams when the monitors change and says nothing: the
  portal session stays, and moves fail with "Unknown stream" (mutter 43 ends the whole session,
  and the portal sends Closed); --silent-stream-loss makes 43 behave as 48 does;
- without PipeWire, Start never answers."""

import argparse
import secrets
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DESKTOP = "/org/freedesktop/portal/desktop"
RD, SC = "org.freedesktop.portal.RemoteDesktop", "org.freedesktop.portal.ScreenCast"
MRD, MSC = "org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast"
PROPS = "org.freedesktop.DBus.Properties"
CONTROL = "org.quorvane.PortalStandin"
DENIED = "org.freedesktop.DBus.Error.AccessDenied"
KEYBOARD, POINTER = 1, 2
MONITOR = 1


class Failure(dbus.DBusException):
    def __init__(self, message, name=DENIED):
        super().__init__(message)
        self._dbus_error_name = name


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    def __init__(self, bus, sender, options):
        token = str(options.get("handle_token", "t" + secrets.token_hex(4)))
        self.path = f"{DESKTOP}/request/{sender_part(sender)}/{token}"
        super().__init__(bus, self.path)

    @dbus.service.method("org.freedesktop.portal.Request")
    def Close(self):
        self.remove_from_connection()

    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass

    def answer(self, response, results=None):
        # The caller learns the request path from the method's reply; the answer comes after it.
        def send():
            self.Response(dbus.UInt32(response), dbus.Dictionary(results or {}, signature="sv"))
            self.remove_from_connection()
        GLib.idle_add(send)


class Session(dbus.service.Object):
    def __init__(self, portal, sender, options):
        token = str(options.get("session_handle_token", "s" + secrets.token_hex(4)))
        self.path = f"{DESKTOP}/session/{sender_part(sender)}/{token}"
        super().__init__(portal.bus, self.path)
        self.portal, self.sender = portal, sender
        self.devices = 0
        self.sources = None  # {"types", "multiple"} once SelectSources was called
        self.persist = 0
        self.restore_token = None
        self.started = False
        self.streams = {}  # node id -> mutter stream path
        self.mutter_path = portal.mutter_rd.CreateSession(dbus_interface=MRD)
        self.mutter = portal.bus.get_object(MRD, self.mutter_path)
        self.mutter_sc = None
        self.matches = [portal.bus.add_signal_receiver(
            self.mutter_closed, "Closed", MRD + ".Session", MRD, self.mutter_path)]

    @dbus.service.method("org.freedesktop.portal.Session")
    def Close(self):
        self.close(notify=False)

    @dbus.service.signal("org.freedesktop.portal.Session", signature="a{sv}")
    def Closed(self, details):
        pass

    def mutter_closed(self):
        if self.portal.silent_stream_loss and self.streams:
            # As mutter 48: the streams are gone, the portal session stays and nobody is told.
            self.portal.log(f"streams dropped {self.path}")
            self.streams = {}
            return
        self.close(notify=True)

    def close(self, notify):
        if self.path not in self.portal.sessions:
            return
        del self.portal.sessions[self.path]
        self.portal.log(f"closed {self.path}")
        for match in self.matches:
            match.remove()
        # Without waiting for mutter, as the portal's backend does: a mutter slow to tear the
        # session down (a loaded machine) must not hold up the portal's answers to other calls.
        # An error means mutter ended it already, or mutter is gone.
        self.mutter.Stop(dbus_interface=MRD + ".Session",
                         reply_handler=lambda: None, error_handler=lambda error: None)
        if notify:
            self.Closed(dbus.Dictionary({}, signature="sv"))
        self.remove_from_connection()

    def notify(self, device, call, *args):
        if not self.started or not self.devices & device:
            raise Failure("Session is not allowed to call Notify methods")
        try:
            getattr(self.mutter, call)(*args, dbus_interface=MRD + ".Session")
        except dbus.DBusException as error:
            # The portal passes mutter's refusal on with its own error name.
            raise Failure(error.get_dbus_message(), "org.freedesktop.DBus.Error.Failed")

    def start(self, request):
        pending, described = [], []

        def added(stream, node):
            params = self.portal.bus.get_object(MSC, stream).Get(
                MSC + ".Stream", "Parameters", dbus_interface=PROPS)
            self.streams[int(node)] = stream
            described.append((stream, dbus.Struct((dbus.UInt32(node), dbus.Dictionary({
                "position": params["position"], "size": params["size"],
                "source_type": dbus.UInt32(MONITOR)}, signature="sv")), signature="ua{sv}")))
            if len(described) == len(pending):
                finish()

        def finish():
            if self.started or self.path not in self.portal.sessions:
                return False
            described.sort(key=lambda item: pending.index(item[0]))
            self.started = True
            results = {"devices": dbus.UInt32(self.devices)}
            if pending:
                results["streams"] = dbus.Array([d for _, d in described], signature="(ua{sv})")
            if self.persist and self.portal.version >= 2:
                token = secrets.token_hex(8)
                self.portal.tokens[token] = self.devices
                results["restore_token"] = token
                results["persist_mode"] = dbus.UInt32(self.persist)
            self.portal.log(f"started {self.path} devices={self.devices} streams={len(pending)}")
            request.answer(0, results)
            return False

        def fail(why):
            if self.started or self.path not in self.portal.sessions:
                return False
            self.portal.log(f"start failed: {why}")
            request.answer(2)
            self.close(notify=False)
            return False

        try:
            if self.sources is not None:
                rd_id = self.mutter.Get(MRD + ".Session", "SessionId", dbus_interface=PROPS)
                path = self.portal.mutter_sc.CreateSession(
                    {"remote-desktop-session-id": rd_id}, dbus_interface=MSC)
                self.mutter_sc = self.portal.bus.get_object(MSC, path)
                state = self.portal.bus.get_object(
                    "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig"
                ).GetCurrentState(dbus_interface="org.gnome.Mutter.DisplayConfig")
                connectors = [str(logical[5][0][0]) for logical in state[2]]
                for connector in connectors if self.sources["multiple"] else connectors[:1]:
                    stream = self.mutter_sc.RecordMonitor(
                        connector, {"cursor-mode": dbus.UInt32(1)}, dbus_interface=MSC + ".Session")
                    pending.append(str(stream))
                    self.matches.append(self.portal.bus.add_signal_receiver(
                        lambda node, stream=str(stream): added(stream, node),
                        "PipeWireStreamAdded", MSC + ".Stream", MSC, stream))
            self.mutter.Start(dbus_interface=MRD + ".Session")
        except dbus.DBusException as error:
            fail(error.get_dbus_message())
            return
        if pending:
            # The GNOME backend answers once every stream has its PipeWire node.
            GLib.timeout_add(10000, fail, "no PipeWire node for a stream")
        else:
            finish()


class Portal(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, DESKTOP)
        self.bus, self.version = bus, args.version
        self.refuse, self.start_delay_ms = args.refuse, args.start_delay_ms
        self.interaction = not args.no_interaction
        self.silent_stream_loss = args.silent_stream_loss
        self.start_answers = True
        self.prompts = 0
        self.tokens = {}  # restore token -> the devices of the grant it resumes
        self.sessions = {}
        self.mutter_rd = bus.get_object(MRD, "/org/gnome/Mutter/RemoteDesktop")
        self.mutter_sc = bus.get_object(MSC, "/org/gnome/Mutter/ScreenCast")
        bus.add_signal_receiver(self.name_owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus", "org.freedesktop.DBus")
        Control(bus, self)

    def log(self, line):
        print(line, flush=True)  # the fixture reads what happened from here

    def name_owner_changed(self, name, old, new):
        if name.startswith(":") and not new:
            for session in [s for s in self.sessions.values() if s.sender == name]:
                session.close(notify=False)
        elif name == MRD and not new:
            # The compositor is gone, and with it every session it ran: their owners are told.
            for session in list(self.sessions.values()):
                session.close(notify=True)

    def session(self, path, sender):
        session = self.sessions.get(str(path))
        if session is None or session.sender != sender:
            raise Failure("Invalid session")
        return session

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == RD:
            return {"version": dbus.UInt32(self.version),
                    "AvailableDeviceTypes": dbus.UInt32(KEYBOARD | POINTER)}
        if interface == SC:
            return {"version": dbus.UInt32(4 if self.version >= 2 else 3),
                    "AvailableSourceTypes": dbus.UInt32(MONITOR),
                    "AvailableCursorModes": dbus.UInt32(1 | 2)}
        raise Failure(f"No such interface {interface}", "org.freedesktop.DBus.Error.UnknownInterface")

    @dbus.service.method(RD, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        request = Request(self.bus, sender, options)
        session = Session(self, sender, options)
        self.sessions[session.path] = session
        self.log(f"created {session.path}")
        request.answer(0, {"session_handle": session.path})
        return request.path

    @dbus.service.method(RD, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session_path, options, sender):
        session = self.session(session_path, sender)
        request = Request(self.bus, sender, options)
        session.devices = int(options.get("types", KEYBOARD | POINTER)) & (KEYBOARD | POINTER)
        if self.version >= 2:
            session.persist = int(options.get("persist_mode", 0))
            session.restore_token = options.get("restore_token")
        self.log(f"devices {session.devices} persist {session.persist}")
        request.answer(0)
        return request.path

    @dbus.service.method(SC, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session_path, options, sender):
        session = self.session(session_path, sender)
        request = Request(self.bus, sender, options)
        session.sources = {"types": int(options.get("types", MONITOR)),
                           "multiple": bool(options.get("multiple", False))}
        request.answer(0)
        return request.path

    @dbus.service.method(RD, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session_path, parent_window, options, sender):
        session = self.session(session_path, sender)
        request = Request(self.bus, sender, options)
        silent = session.restore_token is not None and session.restore_token in self.tokens
        if silent:
            # A token serves once, and resumes the grant as it was given, devices and all.
            session.devices &= self.tokens.pop(session.restore_token)
        else:
            self.prompts += 1
        if not self.start_answers:
            self.log(f"start unanswered {session.path}")
            return request.path

        def decide():
            if session.path not in self.sessions:
                return False
            if self.refuse and not silent:
                self.log(f"refused {session.path}")
                request.answer(1)
                def closed():  # after the Response, as the real portal closes a cancelled session
                    session.close(notify=True)
                    return False
                GLib.idle_add(closed)
                return False
            if not silent and not self.interaction:
                session.devices = 0  # shared with "Allow remote interaction" left off
            session.start(request)
            return False
        GLib.timeout_add(self.start_delay_ms, decide)
        return request.path

    def forward(self, session_path, sender, device, call, *args):
        self.session(session_path, sender).notify(device, call, *args)

    @dbus.service.method(RD, in_signature="oa{sv}udd", sender_keyword="sender")
    def NotifyPointerMotionAbsolute(self, session_path, options, node, x, y, sender):
        session = self.session(session_path, sender)
        if int(node) not in session.streams:
            raise Failure(f"Unknown stream {node}")
        session.notify(POINTER, "NotifyPointerMotionAbsolute", session.streams[int(node)], x, y)

    @dbus.service.method(RD, in_signature="oa{sv}dd", sender_keyword="sender")
    def NotifyPointerMotion(self, session_path, options, dx, dy, sender):
        self.forward(session_path, sender, POINTER, "NotifyPointerMotionRelative", dx, dy)

    @dbus.service.method(RD, in_signature="oa{sv}iu", sender_keyword="sender")
    def NotifyPointerButton(self, session_path, options, button, state, sender):
        self.forward(session_path, sender, POINTER, "NotifyPointerButton", button, bool(state))

    @dbus.service.method(RD, in_signature="oa{sv}dd", sender_keyword="sender")
    def NotifyPointerAxis(self, session_path, options, dx, dy, sender):
        flags = dbus.UInt32(1 if options.get("finish", False) else 0)
        self.forward(session_path, sender, POINTER, "NotifyPointerAxis", dx, dy, flags)

    @dbus.service.method(RD, in_signature="oa{sv}ui", sender_keyword="sender")
    def NotifyPointerAxisDiscrete(self, session_path, options, axis, steps, sender):
        self.forward(session_path, sender, POINTER, "NotifyPointerAxisDiscrete", axis, steps)

    @dbus.service.method(RD, in_signature="oa{sv}iu", sender_keyword="sender")
    def NotifyKeyboardKeycode(self, session_path, options, keycode, state, sender):
        self.forward(session_path, sender, KEYBOARD, "NotifyKeyboardKeycode",
                     dbus.UInt32(keycode), bool(state))

    @dbus.service.method(RD, in_signature="oa{sv}iu", sender_keyword="sender")
    def NotifyKeyboardKeysym(self, session_path, options, keysym, state, sender):
        self.forward(session_path, sender, KEYBOARD, "NotifyKeyboardKeysym",
                     dbus.UInt32(keysym), bool(state))


class Control(dbus.service.Object):
    def __init__(self, bus, portal):
        super().__init__(bus, "/org/quorvane/PortalStandin")
        self.portal = portal

    @dbus.service.method(CONTROL, in_signature="b")
    def SetRefuse(self, refuse):
        self.portal.refuse = bool(refuse)

    @dbus.service.method(CONTROL, in_signature="u")
    def SetStartDelay(self, milliseconds):
        self.portal.start_delay_ms = int(milliseconds)

    @dbus.service.method(CONTROL, in_signature="b")
    def SetInteraction(self, allowed):
        """The dialog's "Allow remote interaction" switch, as the user leaves it."""
        self.portal.interaction = bool(allowed)

    @dbus.service.method(CONTROL, in_signature="b")
    def SetStartAnswers(self, answers):
        """Off: Start returns its request and never answers it, as without PipeWire."""
        self.portal.start_answers = bool(answers)

    @dbus.service.method(CONTROL, in_signature="b")
    def SetSilentStreamLoss(self, silent):
        self.portal.silent_stream_loss = bool(silent)

    @dbus.service.method(CONTROL, in_signature="u", out_signature="s")
    def KeepGrant(self, devices):
        """A restore token of a grant of `devices`, as an earlier run would have been handed."""
        token = secrets.token_hex(8)
        self.portal.tokens[token] = int(devices)
        return token

    @dbus.service.method(CONTROL, out_signature="u")
    def DropStreams(self):
        """Forgets every session's streams and tells nobody; the devices stay."""
        dropped = 0
        for session in self.portal.sessions.values():
            if session.streams:
                self.portal.log(f"streams dropped {session.path}")
                session.streams = {}
                dropped += 1
        return dropped

    @dbus.service.method(CONTROL, out_signature="u")
    def Revoke(self):
        """Ends every session as a user revoking it from the desktop's sharing indicator."""
        sessions = list(self.portal.sessions.values())
        for session in sessions:
            session.close(notify=True)
        return len(sessions)

    @dbus.service.method(CONTROL, out_signature="uu")
    def Counts(self):
        """How many sessions are open, and how many times a dialog would have asked."""
        return len(self.portal.sessions), self.portal.prompts

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", type=int, choices=(1, 2), default=1)
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--start-delay-ms", type=int, default=0)
    parser.add_argument("--no-interaction", action="store_true")
    parser.add_argument("--silent-stream-loss", action="store_true")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    for _ in range(300):  # mutter takes its names a moment after its Wayland socket listens
        if all(bus.name_has_owner(name) for name in (MRD, MSC)):
            break
        GLib.usleep(50000)
    portal = Portal(bus, args)
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, portal


if __name__ == "__main__":
    sys.exit(main())
