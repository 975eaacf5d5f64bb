#!/usr/bin/env python3
"""A stand-in for the desktop portal's global shortcuts, for the tests.

Owns org.freedesktop.portal.Desktop on the session bus (the test's private
one) and answers org.freedesktop.portal.GlobalShortcuts as the portal does:
each method returns a request path and answers later through the Response
signal of org.freedesktop.portal.Request on that path. Every call is written
to --registro as one JSON line. The test drives it through org.quillora.Prueba
at /org/quillora/Prueba: Activar and Desactivar emit Activated and
Deactivated for a bound shortcut.

  portal_sustituto.py --registro FILE --listo FILE [--sin-vincular TRIGGER]... [--sin-interfaz]

--sin-vincular: the desktop leaves a shortcut with this preferred trigger
unbound. --sin-interfaz: a portal whose desktop has no global shortcuts (the
name is owned, the interface is not there).
"""
import argparse
import json
import time

from gi.repository import Gio, GLib

PORTAL = "org.freedesktop.portal.Desktop"
OBJETO = "/org/freedesktop/portal/desktop"
ATAJOS = "org.freedesktop.portal.GlobalShortcuts"

XML_ATAJOS = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/>
      <arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

XML_SESION = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed">
      <arg type="a{sv}" name="details"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

# Some other portal interface, for a desktop without global shortcuts.
XML_OTRO = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

XML_PRUEBA = """
<node>
  <interface name="org.quillora.Prueba">
    <method name="Activar">
      <arg type="s" name="id" direction="in"/>
      <arg type="o" name="session_handle" direction="out"/>
    </method>
    <method name="Desactivar">
      <arg type="s" name="id" direction="in"/>
      <arg type="o" name="session_handle" direction="out"/>
    </method>
  </interface>
</node>
"""


def interfaz(xml):
    return Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]


class Portal:
    def __init__(self, bus, registro, sin_vincular):
        self.bus = bus
        self.registro = registro
        self.sin_vincular = set(sin_vincular)
        self.sesiones = {}  # path -> {"id": registration id, "vinculados": [ids] or None}

    def anotar(self, **cosas):
        with open(self.registro, "a", encoding="utf-8") as f:
            f.write(json.dumps(cosas, ensure_ascii=False, sort_keys=True) + "\n")

    @staticmethod
    def escapar(remitente):
        return remitente.lstrip(":").replace(".", "_")

    def responder(self, remitente, peticion, codigo, resultados):
        self.bus.emit_signal(remitente, peticion, "org.freedesktop.portal.Request", "Response",
                             GLib.Variant("(ua{sv})", (codigo, resultados)))

    def llamada(self, conexion, remitente, ruta, iface, metodo, parametros, invocacion):
        if metodo == "CreateSession":
            (opciones,) = parametros.unpack()
            ficha = opciones.get("handle_token", "t%d" % len(self.sesiones))
            ficha_sesion = opciones.get("session_handle_token", "s%d" % len(self.sesiones))
            peticion = "%s/request/%s/%s" % (OBJETO, self.escapar(remitente), ficha)
            sesion = "%s/session/%s/%s" % (OBJETO, self.escapar(remitente), ficha_sesion)
            self.anotar(metodo=metodo, opciones=opciones, remitente=remitente, peticion=peticion,
                        sesion=sesion)
            registro = self.bus.register_object(sesion, interfaz(XML_SESION), self.en_sesion,
                                                self.propiedad, None)
            self.sesiones[sesion] = {"id": registro, "vinculados": None}
            # The answer goes out before the method's reply, as a quick
            # portal may send it: the caller must be listening already.
            self.responder(remitente, peticion, 0,
                           {"session_handle": GLib.Variant("s", sesion)})
            invocacion.return_value(GLib.Variant("(o)", (peticion,)))
        elif metodo == "BindShortcuts":
            sesion, atajos, ventana, opciones = parametros.unpack()
            self.anotar(metodo=metodo, sesion=sesion, atajos=atajos, ventana=ventana,
                        opciones=opciones)
            datos = self.sesiones.get(sesion)
            if datos is None:
                invocacion.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                             "no such session")
                return
            if datos["vinculados"] is not None:
                invocacion.return_dbus_error("org.freedesktop.portal.Error.Failed",
                                             "shortcuts of a session are bound once")
                return
            ficha = opciones.get("handle_token", "b%d" % len(self.sesiones))
            peticion = "%s/request/%s/%s" % (OBJETO, self.escapar(remitente), ficha)
            vinculados = []
            for ident, datos_atajo in atajos:
                disparador = datos_atajo.get("preferred_trigger", "")
                if disparador in self.sin_vincular:
                    continue
                vinculados.append((ident, {
                    "description": GLib.Variant("s", datos_atajo.get("description", "")),
                    "trigger_description": GLib.Variant("s", "Pulsa " + disparador),
                }))
            datos["vinculados"] = [v[0] for v in vinculados]
            invocacion.return_value(GLib.Variant("(o)", (peticion,)))
            GLib.idle_add(self.responder, remitente, peticion, 0,
                          {"shortcuts": GLib.Variant("a(sa{sv})", vinculados)})
        elif metodo == "ListShortcuts":
            invocacion.return_dbus_error("org.freedesktop.portal.Error.NotAllowed", "not here")

    def en_sesion(self, conexion, remitente, ruta, iface, metodo, parametros, invocacion):
        self.anotar(metodo="Close", sesion=ruta)
        datos = self.sesiones.pop(ruta, None)
        if datos is not None:
            self.bus.unregister_object(datos["id"])
        invocacion.return_value(None)

    def propiedad(self, conexion, remitente, ruta, iface, nombre):
        return GLib.Variant("u", 1)

    def prueba(self, conexion, remitente, ruta, iface, metodo, parametros, invocacion):
        (ident,) = parametros.unpack()
        # The latest open session that bound the shortcut.
        for sesion, datos in reversed(list(self.sesiones.items())):
            if datos["vinculados"] and ident in datos["vinculados"]:
                senal = "Activated" if metodo == "Activar" else "Deactivated"
                self.bus.emit_signal(None, OBJETO, ATAJOS, senal,
                                     GLib.Variant("(osta{sv})",
                                                  (sesion, ident, int(time.time() * 1e6), {})))
                invocacion.return_value(GLib.Variant("(o)", (sesion,)))
                return
        invocacion.return_dbus_error("org.quillora.Prueba.Error", "no session bound " + ident)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--registro", required=True)
    p.add_argument("--listo", required=True)
    p.add_argument("--sin-vincular", action="append", default=[])
    p.add_argument("--sin-interfaz", action="store_true")
    a = p.parse_args()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    portal = Portal(bus, a.registro, a.sin_vincular)
    if a.sin_interfaz:
        bus.register_object(OBJETO, interfaz(XML_OTRO), None, portal.propiedad, None)
    else:
        bus.register_object(OBJETO, interfaz(XML_ATAJOS), portal.llamada, portal.propiedad, None)
    bus.register_object("/org/quillora/Prueba", interfaz(XML_PRUEBA), portal.prueba, None, None)
    respuesta = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "RequestName", GLib.Variant("(su)", (PORTAL, 4)), None,
                              Gio.DBusCallFlags.NONE, -1, None)
    if respuesta.unpack()[0] != 1:
        raise SystemExit("the portal's name is taken")
    with open(a.listo, "w", encoding="utf-8") as f:
        f.write(bus.get_unique_name() + "\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
