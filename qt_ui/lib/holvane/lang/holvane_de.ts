<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>QObject</name>
    <message>
        <source>Description not found</source>
        <translation>Beschreibung nicht gefunden</translation>
    </message>
    <message>
        <source>&lt;Unknown source&gt;</source>
        <translation>&lt;Unbekannte Quelle&gt;</translation>
    </message>
    <message>
        <source>Invalid argument</source>
        <translation>Ungültiges Argument</translation>
    </message>
    <message>
        <source>Object not found</source>
        <translation>Objekt nicht gefunden</translation>
    </message>
    <message>
        <source>Not implemented yet.</source>
        <translation>Noch nicht implementiert.</translation>
    </message>
    <message>
        <source>Unexpected situation has occured.</source>
        <translation>Eine unerwartete Situation ist eingetreten.</translation>
    </message>
    <message>
        <source>Not enough memory.</source>
        <translation>Nicht genügend Arbeitsspeicher.</translation>
    </message>
    <message>
        <source>Operation has been aborted</source>
        <translation>Der Vorgang wurde abgebrochen</translation>
    </message>
    <message>
        <source>Operation aborted by user</source>
        <translation>Vorgang vom Benutzer abgebrochen</translation>
    </message>
    <message>
        <source>Language resources not found</source>
        <translation>Sprachressourcen nicht gefunden</translation>
    </message>
    <message>
        <source>Could not load language resources</source>
        <translation>Sprachressourcen konnten nicht geladen werden</translation>
    </message>
    <message>
        <source>The Base Services library is not initialized.</source>
        <translation>Die Basisdienst-Bibliothek ist nicht initialisiert.</translation>
    </message>
    <message>
        <source>Could not find or load specified language resource.</source>
        <translation>Die angegebene Sprachressource wurde nicht gefunden oder konnte nicht geladen werden.</translation>
    </message>
    <message>
        <source>Object Manager</source>
        <translation>Objektverwaltung</translation>
    </message>
    <message>
        <source>State</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>Meldung</translation>
    </message>
</context>
</TS>
