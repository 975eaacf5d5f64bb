#!/usr/bin/env python3
"""A stand-in desktop behind Debian's real portal frontend, for the tests.

Owns org.freedesktop.impl.portal.desktop.prueba on the session bus (the
test's private one) and implements the backend interface
org.freedesktop.impl.portal.GlobalShortcuts, which xdg-desktop-portal
forwards the program's calls to (a .portal file with UseIn=prueba in
XDG_DESKTOP_PORTAL_DIR names it). Every call is written to --registro as one
JSON line. The test drives it through org.quillora.Prueba at
/org/quillora/Prueba: Activar emits Activated for a bound shortcut, which the
frontend relays to the program; Retener(true) keeps BindShortcuts' answers
back, as a desktop that asks its user, until Responder(); CerrarSesion closes
the latest bound session on the desktop's side.

  backend_sustituto.py --registro FILE --listo FILE [--sin-vincular TRIGGER]...
"""
import argparse
import json
import time

from gi.repository import Gio, GLib

NOMBRE = "org.freedesktop.impl.portal.desktop.prueba"
OBJETO = "/org/freedesktop/portal/desktop"
ATAJOS = "org.freedesktop.impl.portal.GlobalShortcuts"

XML_ATAJOS = """
<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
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
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

XML_PETICION = """
<node>
  <interface name="org.freedesktop.impl.portal.Request">
    <method name="Close"/>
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
    <method name="Retener">
      <arg type="b" name="si" direction="in"/>
    </method>
    <method name="Responder">
      <arg type="u" name="respondidas" direction="out"/>
    </method>
    <method name="CerrarSesion">
      <arg type="o" name="session_handle" direction="out"/>
    </method>
  </interface>
</node>
"""


def interfaz(xml):
    return Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]


class Escritorio:
    def __init__(self, bus, registro, sin_vincular):
        self.bus = bus
        self.registro = registro
        self.sin_vincular = set(sin_vincular)
        self.sesiones = {}  # path -> {"id": registration id, "vinculados": [ids] or None}
        self.retener = False
        self.retenidas = {}  # request path -> (invocation, session, ids, results, registration id)

    def anotar(self, **cosas):
        with open(self.registro, "a", encoding="utf-8") as f:
            f.write(json.dumps(cosas, ensure_ascii=False, sort_keys=True) + "\n")

    def llamada(self, conexion, remitente, ruta, iface, metodo, parametros, invocacion):
        if metodo == "CreateSession":
            peticion, sesion, app_id, opciones = parametros.unpack()
            self.anotar(metodo=metodo, peticion=peticion, sesion=sesion, app_id=app_id,
                        opciones=opciones)
            registro = self.bus.register_object(sesion, interfaz(XML_SESION), self.en_sesion,
                                                self.propiedad, None)
            self.sesiones[sesion] = {"id": registro, "vinculados": None}
            invocacion.return_value(GLib.Variant("(ua{sv})", (0, {})))
        elif metodo == "BindShortcuts":
            peticion, sesion, atajos, ventana, opciones = parametros.unpack()
            self.anotar(metodo=metodo, peticion=peticion, sesion=sesion, atajos=atajos,
                        ventana=ventana)
            vinculados = []
            for ident, datos in atajos:
                disparador = datos.get("preferred_trigger", "")
                if disparador in self.sin_vincular:
                    continue
                vinculados.append((ident, {
                    "description": GLib.Variant("s", datos.get("description", "")),
                    "trigger_description": GLib.Variant("s", "Pulsa " + disparador),
                }))
            resultados = {"shortcuts": GLib.Variant("a(sa{sv})", vinculados)}
            ids = [v[0] for v in vinculados]
            if self.retener:
                objeto = self.bus.register_object(peticion, interfaz(XML_PETICION),
                                                  self.en_peticion, None, None)
                self.retenidas[peticion] = (invocacion, sesion, ids, resultados, objeto)
                return
            if sesion in self.sesiones:
                self.sesiones[sesion]["vinculados"] = ids
            invocacion.return_value(GLib.Variant("(ua{sv})", (0, resultados)))
        else:
            invocacion.return_value(GLib.Variant("(ua{sv})", (2, {})))

    def en_peticion(self, conexion, remitente, ruta, iface, metodo, parametros, invocacion):
        self.anotar(metodo="Request.Close", peticion=ruta)
        retenida = self.retenidas.pop(ruta, None)
        if retenida is not None:
            self.bus.unregister_object(retenida[4])
            retenida[0].return_value(GLib.Variant("(ua{sv})", (2, {})))
        invocacion.return_value(None)

    def en_sesion(self, conexion, remitente, ruta, iface, metodo, parametros, invocacion):
        self.anotar(metodo="Session.Close", sesion=ruta)
        datos = self.sesiones.pop(ruta, None)
        if datos is not None:
            self.bus.unregister_object(datos["id"])
        invocacion.return_value(None)

    def propiedad(self, conexion, remitente, ruta, iface, nombre):
        return GLib.Variant("u", 1)

    def prueba(self, conexion, remitente, ruta, iface, metodo, parametros, invocacion):
        if metodo == "Retener":
            (self.retener,) = parametros.unpack()
            invocacion.return_value(None)
            return
        if metodo == "Responder":
            retenidas, self.retenidas = self.retenidas, {}
            for peticion, (pendiente, sesion, ids, resultados, objeto) in retenidas.items():
                self.bus.unregister_object(objeto)
                if sesion in self.sesiones:
                    self.sesiones[sesion]["vinculados"] = ids
                pendiente.return_value(GLib.Variant("(ua{sv})", (0, resultados)))
            invocacion.return_value(GLib.Variant("(u)", (len(retenidas),)))
            return
        if metodo == "CerrarSesion":
            for sesion, datos in reversed(list(self.sesiones.items())):
                if datos["vinculados"]:
                    self.anotar(metodo="Closed", sesion=sesion)
                    self.bus.emit_signal(None, sesion, "org.freedesktop.impl.portal.Session",
                                         "Closed", None)
                    self.bus.unregister_object(datos["id"])
                    del self.sesiones[sesion]
                    invocacion.return_value(GLib.Variant("(o)", (sesion,)))
                    return
            invocacion.return_dbus_error("org.quillora.Prueba.Error", "no session bound")
            return
        (ident,) = parametros.unpack()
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
    a = p.parse_args()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    escritorio = Escritorio(bus, a.registro, a.sin_vincular)
    bus.register_object(OBJETO, interfaz(XML_ATAJOS), escritorio.llamada, escritorio.propiedad,
                        None)
    bus.register_object("/org/quillora/Prueba", interfaz(XML_PRUEBA), escritorio.prueba, None,
                        None)
    respuesta = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "RequestName",
                              GLib.Variant("(su)", (NOMBRE, 4)), None, Gio.DBusCallFlags.NONE, -1,
                              None)
    if respuesta.unpack()[0] != 1:
        raise SystemExit("the backend's name is taken")
    with open(a.listo, "w", encoding="utf-8") as f:
        f.write(bus.get_unique_name() + "\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
