#!/usr/bin/env python3
"""A stand-in Secret Service, for the keychain's tests.

Owns org.freedesktop.secrets on the session bus (the test's private one) and
answers as gnome-keyring does, with one collection, "login" (alias
"default"), locked or unlocked as a whole, and "plain" sessions only.
Unlocking the locked collection or one of its items
answers with a prompt whose Completed waits until the test says how it ends.
The test drives it through org.quillora.Prueba at /org/quillora/Prueba:

  Cerrar()              locks the collection and its items
  Avisados() -> u       how many prompts were started (Prompt called)
  Terminar(b dismissed) completes every started prompt: unlocked, or dismissed
  Callar()              from now on no Secret Service call is answered
  Items() -> a(ssb)     each item's account, secret and locked flag

  secreto_sustituto.py --listo FILE
"""
import argparse

from gi.repository import Gio, GLib

NOMBRE = "org.freedesktop.secrets"
RAIZ = "/org/freedesktop/secrets"
COLECCION = RAIZ + "/collection/login"

XML = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg type="ao" direction="in"/>
      <arg type="ao" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="Lock">
      <arg type="ao" direction="in"/>
      <arg type="ao" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/>
    </method>
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
      <arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="Delete"><arg type="o" direction="out"/></method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg type="o" direction="out"/></method>
    <method name="GetSecret">
      <arg type="o" direction="in"/><arg type="(oayays)" direction="out"/>
    </method>
    <method name="SetSecret"><arg type="(oayays)" direction="in"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
  <interface name="org.quillora.Prueba">
    <method name="Cerrar"/>
    <method name="Avisados"><arg type="u" direction="out"/></method>
    <method name="Terminar"><arg type="b" direction="in"/></method>
    <method name="Callar"/>
    <method name="Items"><arg type="a(ssb)" direction="out"/></method>
  </interface>
</node>
"""
INTERFACES = {i.name: i for i in Gio.DBusNodeInfo.new_for_xml(XML).interfaces}


class Servicio:
    def __init__(self, bus):
        self.bus = bus
        self.cerrada = False
        self.items = {}  # path -> {"atributos", "secreto", "cerrado", "registros"}
        self.avisos = {}  # prompt path -> {"objetos", "remitente", "registro", "avisado"}
        self.siguiente = 0
        self.callado = False
        self.retenidas = []  # invocations never answered

    def registrar(self, ruta, interfaz):
        return self.bus.register_object(ruta, INTERFACES[interfaz], self.llamada, self.propiedad,
                                        None)

    def nuevo(self, prefijo):
        self.siguiente += 1
        return "%s/%d" % (prefijo, self.siguiente)

    # ------------------------------------------------------------ objects
    def nuevo_item(self, atributos, secreto):
        ruta = self.nuevo(COLECCION)
        self.items[ruta] = {"atributos": dict(atributos), "secreto": bytes(secreto),
                            "registro": self.registrar(ruta, "org.freedesktop.Secret.Item")}
        return ruta

    def quitar_item(self, ruta):
        item = self.items.pop(ruta)
        self.bus.unregister_object(item["registro"])

    def cerrado(self, ruta):
        return self.cerrada and (ruta == COLECCION or ruta in self.items)

    def buscar(self, atributos):
        abiertos, cerrados = [], []
        for ruta, item in self.items.items():
            if all(item["atributos"].get(k) == v for k, v in atributos.items()):
                (cerrados if self.cerrada else abiertos).append(ruta)
        return abiertos, cerrados

    def aviso(self, objetos, remitente):
        ruta = self.nuevo(RAIZ + "/prompt/p")
        self.avisos[ruta] = {"objetos": objetos, "remitente": remitente, "avisado": False,
                             "registro": self.registrar(ruta, "org.freedesktop.Secret.Prompt")}
        return ruta

    def terminar(self, ruta, descartado):
        datos = self.avisos.pop(ruta)
        abiertos = []
        if not descartado:
            self.cerrada = False
            abiertos = list(datos["objetos"])
        self.bus.emit_signal(datos["remitente"], ruta, "org.freedesktop.Secret.Prompt", "Completed",
                             GLib.Variant("(bv)", (descartado, GLib.Variant("ao", abiertos))))
        self.bus.unregister_object(datos["registro"])

    def secreto(self, sesion, ruta):
        return (sesion, b"", self.items[ruta]["secreto"], "text/plain")

    # ------------------------------------------------------------- calls
    def propiedad(self, conexion, remitente, ruta, interfaz, nombre):
        if interfaz == "org.freedesktop.Secret.Service":
            return GLib.Variant("ao", [COLECCION])
        if interfaz == "org.freedesktop.Secret.Collection":
            valores = {"Items": GLib.Variant("ao", list(self.items)),
                       "Label": GLib.Variant("s", "Login"),
                       "Locked": GLib.Variant("b", self.cerrada)}
            return valores.get(nombre, GLib.Variant("t", 0))
        item = self.items.get(ruta)
        if item is None:
            return None
        valores = {"Locked": GLib.Variant("b", self.cerrada),
                   "Attributes": GLib.Variant("a{ss}", item["atributos"]),
                   "Label": GLib.Variant("s", item["atributos"].get("account", ""))}
        return valores.get(nombre, GLib.Variant("t", 0))

    def llamada(self, conexion, remitente, ruta, interfaz, metodo, parametros, invocacion):
        if interfaz == "org.quillora.Prueba":
            return self.prueba(metodo, parametros, invocacion)
        if self.callado:
            self.retenidas.append(invocacion)
            return
        args = parametros.unpack()
        if interfaz == "org.freedesktop.Secret.Service":
            if metodo == "OpenSession":
                if args[0] != "plain":
                    return invocacion.return_dbus_error("org.freedesktop.DBus.Error.NotSupported",
                                                        "only plain sessions")
                sesion = self.nuevo(RAIZ + "/session/s")
                return invocacion.return_value(
                    GLib.Variant("(vo)", (GLib.Variant("s", ""), sesion)))
            if metodo == "SearchItems":
                return invocacion.return_value(GLib.Variant("(aoao)", self.buscar(args[0])))
            if metodo == "Unlock":
                abiertos = [o for o in args[0] if not self.cerrado(o)]
                cerrados = [o for o in args[0] if self.cerrado(o)]
                aviso = self.aviso(cerrados, remitente) if cerrados else "/"
                return invocacion.return_value(GLib.Variant("(aoo)", (abiertos, aviso)))
            if metodo == "Lock":
                return invocacion.return_value(GLib.Variant("(aoo)", (args[0], "/")))
            if metodo == "GetSecrets":
                items, sesion = args
                r = {i: self.secreto(sesion, i) for i in items
                     if i in self.items and not self.cerrada}
                return invocacion.return_value(GLib.Variant("(a{o(oayays)})", (r,)))
            if metodo == "ReadAlias":
                return invocacion.return_value(
                    GLib.Variant("(o)", (COLECCION if args[0] in ("default", "login") else "/",)))
        if interfaz == "org.freedesktop.Secret.Collection":
            if metodo == "SearchItems":
                abiertos, cerrados = self.buscar(args[0])
                return invocacion.return_value(GLib.Variant("(ao)", (abiertos + cerrados,)))
            if metodo == "CreateItem":
                if self.cerrada:
                    return invocacion.return_dbus_error("org.freedesktop.Secret.Error.IsLocked",
                                                        "the collection is locked")
                propiedades, secreto, reemplazar = args
                atributos = propiedades.get("org.freedesktop.Secret.Item.Attributes", {})
                existentes, _ = self.buscar(atributos)
                if reemplazar and existentes:
                    self.items[existentes[0]]["secreto"] = bytes(secreto[2])
                    ruta_item = existentes[0]
                else:
                    ruta_item = self.nuevo_item(atributos, secreto[2])
                return invocacion.return_value(GLib.Variant("(oo)", (ruta_item, "/")))
        if interfaz == "org.freedesktop.Secret.Item":
            item = self.items.get(ruta)
            if item is None:
                return invocacion.return_dbus_error("org.freedesktop.Secret.Error.NoSuchObject",
                                                    "no such item")
            if self.cerrada:
                return invocacion.return_dbus_error("org.freedesktop.Secret.Error.IsLocked",
                                                    "the item is locked")
            if metodo == "Delete":
                self.quitar_item(ruta)
                return invocacion.return_value(GLib.Variant("(o)", ("/",)))
            if metodo == "GetSecret":
                return invocacion.return_value(
                    GLib.Variant("((oayays))", (self.secreto(args[0], ruta),)))
            if metodo == "SetSecret":
                item["secreto"] = bytes(args[0][2])
                return invocacion.return_value(None)
        if interfaz == "org.freedesktop.Secret.Prompt":
            datos = self.avisos.get(ruta)
            if datos is None:
                return invocacion.return_dbus_error("org.freedesktop.Secret.Error.NoSuchObject",
                                                    "no such prompt")
            if metodo == "Prompt":
                datos["avisado"] = True  # the user is asked: it ends when the test says
                return invocacion.return_value(None)
            if metodo == "Dismiss":
                invocacion.return_value(None)
                return self.terminar(ruta, True)
        invocacion.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", metodo)

    def prueba(self, metodo, parametros, invocacion):
        if metodo == "Cerrar":
            self.cerrada = True
            return invocacion.return_value(None)
        if metodo == "Avisados":
            n = sum(1 for d in self.avisos.values() if d["avisado"])
            return invocacion.return_value(GLib.Variant("(u)", (n,)))
        if metodo == "Terminar":
            (descartado,) = parametros.unpack()
            for ruta in [r for r, d in self.avisos.items() if d["avisado"]]:
                self.terminar(ruta, descartado)
            return invocacion.return_value(None)
        if metodo == "Callar":
            self.callado = True
            return invocacion.return_value(None)
        if metodo == "Items":
            lista = [(i["atributos"].get("account", ""), i["secreto"].decode("utf-8", "replace"),
                      self.cerrada) for i in self.items.values()]
            return invocacion.return_value(GLib.Variant("(a(ssb))", (lista,)))
        invocacion.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", metodo)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listo", required=True)
    a = p.parse_args()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    servicio = Servicio(bus)
    servicio.registrar(RAIZ, "org.freedesktop.Secret.Service")
    servicio.registrar(COLECCION, "org.freedesktop.Secret.Collection")
    servicio.registrar(RAIZ + "/aliases/default", "org.freedesktop.Secret.Collection")
    bus.register_object("/org/quillora/Prueba", INTERFACES["org.quillora.Prueba"],
                        servicio.llamada, None, None)
    respuesta = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "RequestName", GLib.Variant("(su)", (NOMBRE, 4)), None,
                              Gio.DBusCallFlags.NONE, -1, None)
    if respuesta.unpack()[0] != 1:
        raise SystemExit("the Secret Service's name is taken")
    with open(a.listo, "w", encoding="utf-8") as f:
        f.write(bus.get_unique_name() + "\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
