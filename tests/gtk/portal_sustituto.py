#!/usr/bin/env python3
"""A stand-in for the desktop portal's global shortcuts, for the tests.

Owns org.freedesktop.portal.Desktop on the session bus (the test's private
one) and answers org.freedesktop.portal.GlobalShortcuts as the portal does:
each method returns a request path and answers later through the Response
signal of org.freedesktop.portal.Request on that path. Every call is written
to --registro as one JSON line. The test drives it through org.quillora.Prueba
at /org/quillora/Prueba: Activar and Desactivar emit Activated and
Deactivated for a bound shortcut; Retener(true) keeps BindShortcuts' answers
back, as a desktop that asks its user, until Responder(); CerrarSesion closes
the latest bound session as a desktop may on its own (Session::Closed).

  portal_sustituto.py --registro FILE --listo FILE [--sin-vincular TRIGGER]...
                      [--sin-interfaz] [--registro-de-apps [--app-instalada ID]...]

--sin-vincular: the desktop leaves a shortcut with this preferred trigger
unbound. --sin-interfaz: a portal whose desktop has no global shortcuts (the
name is owned, the interface is not there). --registro-de-apps: a current
frontend (1.19 and later): a program on the host names itself with
org.freedesktop.host.portal.Registry.Register before any other call, and
CreateSession from one that did not is refused; only an installed app id
(--app-instalada, by default com.brenwick.quillora) is accepted.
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

XML_REGISTRO = """
<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

XML_PETICION = """
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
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


class Portal:
    def __init__(self, bus, registro, sin_vincular, registro_de_apps, apps):
        self.bus = bus
        self.registro = registro
        self.sin_vincular = set(sin_vincular)
        self.sesiones = {}  # path -> {"id": registration id, "vinculados": [ids] or None}
        self.registro_de_apps = registro_de_apps
        self.apps = set(apps)
        self.nombrados = {}  # sender -> app id
        self.con_llamadas = set()  # senders that made any other call
        self.retener = False
        self.retenidas = {}  # request path -> (sender, results, registration id)

    def anotar(self, **cosas):
        with open(self.registro, "a", encoding="utf-8") as f:
            f.write(json.dumps(cosas, ensure_ascii=False, sort_keys=True) + "\n")

    @staticmethod
    def escapar(remitente):
        return remitente.lstrip(":").replace(".", "_")

    def responder(self, remitente, peticion, codigo, resultados):
        self.bus.emit_signal(remitente, peticion, "org.freedesktop.portal.Request", "Response",
                             GLib.Variant("(ua{sv})", (codigo, resultados)))

    def nombrar(self, conexion, remitente, ruta, iface, metodo, parametros, invocacion):
        app_id, opciones = parametros.unpack()
        self.anotar(metodo=metodo, app_id=app_id, remitente=remitente)
        if remitente in self.nombrados or remitente in self.con_llamadas:
            invocacion.return_dbus_error("org.freedesktop.portal.Error.Failed",
                                         "Connection already associated with an application ID")
            return
        if app_id not in self.apps:
            invocacion.return_dbus_error("org.freedesktop.portal.Error.Failed",
                                         "App info not found for '%s'" % app_id)
            return
        self.nombrados[remitente] = app_id
        invocacion.return_value(None)

    def llamada(self, conexion, remitente, ruta, iface, metodo, parametros, invocacion):
        if self.registro_de_apps and remitente not in self.nombrados:
            self.con_llamadas.add(remitente)
            if metodo == "CreateSession":
                self.anotar(metodo=metodo, remitente=remitente, rehusada=True)
                invocacion.return_dbus_error("org.freedesktop.portal.Error.NotAllowed",
                                             "An app id is required")
                return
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
            ficha = opciones.get("handle_token", "b%d" % len(self.sesiones))
            peticion = "%s/request/%s/%s" % (OBJETO, self.escapar(remitente), ficha)
            self.anotar(metodo=metodo, sesion=sesion, atajos=atajos, ventana=ventana,
                        opciones=opciones, peticion=peticion)
            datos = self.sesiones.get(sesion)
            if datos is None:
                invocacion.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                             "no such session")
                return
            if datos["vinculados"] is not None:
                invocacion.return_dbus_error("org.freedesktop.portal.Error.Failed",
                                             "shortcuts of a session are bound once")
                return
            vinculados = []
            for ident, datos_atajo in atajos:
                disparador = datos_atajo.get("preferred_trigger", "")
                if disparador in self.sin_vincular:
                    continue
                vinculados.append((ident, {
                    "description": GLib.Variant("s", datos_atajo.get("description", "")),
                    "trigger_description": GLib.Variant("s", "Pulsa " + disparador),
                }))
            resultados = {"shortcuts": GLib.Variant("a(sa{sv})", vinculados)}
            if self.retener:
                # Bound only when the user answers; the request can be
                # closed meanwhile.
                objeto = self.bus.register_object(peticion, interfaz(XML_PETICION),
                                                  self.en_peticion, None, None)
                self.retenidas[peticion] = (remitente, sesion, [v[0] for v in vinculados],
                                            resultados, objeto)
            else:
                datos["vinculados"] = [v[0] for v in vinculados]
                GLib.idle_add(self.responder, remitente, peticion, 0, resultados)
            invocacion.return_value(GLib.Variant("(o)", (peticion,)))
        elif metodo == "ListShortcuts":
            invocacion.return_dbus_error("org.freedesktop.portal.Error.NotAllowed", "not here")

    def en_peticion(self, conexion, remitente, ruta, iface, metodo, parametros, invocacion):
        self.anotar(metodo="Request.Close", peticion=ruta)
        retenida = self.retenidas.pop(ruta, None)
        if retenida is not None:
            self.bus.unregister_object(retenida[4])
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
            for peticion, (cliente, sesion, ids, resultados, objeto) in retenidas.items():
                self.bus.unregister_object(objeto)
                if sesion in self.sesiones:
                    self.sesiones[sesion]["vinculados"] = ids
                self.responder(cliente, peticion, 0, resultados)
            invocacion.return_value(GLib.Variant("(u)", (len(retenidas),)))
            return
        if metodo == "CerrarSesion":
            for sesion, datos in reversed(list(self.sesiones.items())):
                if datos["vinculados"]:
                    self.anotar(metodo="Closed", sesion=sesion)
                    self.bus.emit_signal(None, sesion, "org.freedesktop.portal.Session", "Closed",
                                         GLib.Variant("(a{sv})", ({},)))
                    self.bus.unregister_object(datos["id"])
                    del self.sesiones[sesion]
                    invocacion.return_value(GLib.Variant("(o)", (sesion,)))
                    return
            invocacion.return_dbus_error("org.quillora.Prueba.Error", "no session bound")
            return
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
    p.add_argument("--registro-de-apps", action="store_true")
    p.add_argument("--app-instalada", action="append", default=[])
    a = p.parse_args()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    portal = Portal(bus, a.registro, a.sin_vincular, a.registro_de_apps,
                    a.app_instalada or ["com.brenwick.quillora"])
    if a.sin_interfaz:
        bus.register_object(OBJETO, interfaz(XML_OTRO), None, portal.propiedad, None)
    else:
        bus.register_object(OBJETO, interfaz(XML_ATAJOS), portal.llamada, portal.propiedad, None)
    if a.registro_de_apps:
        bus.register_object(OBJETO, interfaz(XML_REGISTRO), portal.nombrar, portal.propiedad, None)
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
