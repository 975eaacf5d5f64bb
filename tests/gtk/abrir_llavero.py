#!/usr/bin/env python3
"""Unlocks gnome-keyring's login collection with its password, without a
prompt (gnome-keyring's own interface for that), for the keychain's tests.

  abrir_llavero.py PASSWORD_FILE
"""
import sys

from gi.repository import Gio, GLib

SERVICIO = "/org/freedesktop/secrets"


def main():
    with open(sys.argv[1], "rb") as f:
        clave = f.read()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def llamar(interfaz, metodo, argumentos, tipo):
        return bus.call_sync("org.freedesktop.secrets", SERVICIO, interfaz, metodo, argumentos,
                             GLib.VariantType(tipo), Gio.DBusCallFlags.NONE, 10000, None).unpack()

    _, sesion = llamar("org.freedesktop.Secret.Service", "OpenSession",
                       GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), "(vo)")
    llamar("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
           GLib.Variant("(o(oayays))", (SERVICIO + "/collection/login",
                                        (sesion, b"", clave, "text/plain"))), "()")


if __name__ == "__main__":
    main()
