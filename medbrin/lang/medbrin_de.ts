<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>main</name>
    <message>
        <source>Critical error occurred.</source>
        <translation>Ein kritischer Fehler ist aufgetreten.</translation>
    </message>
</context>
<context>
    <name>wizard</name>
    <message>
        <source>Medbrin Wizard</source>
        <translation>Medbrin-Assistent</translation>
    </message>
    <message>
        <source>Cannot open file:
</source>
        <translation>Die Datei kann nicht geöffnet werden:
</translation>
    </message>
    <message>
        <source>Cannot read media CD/DVD drive.</source>
        <translation>Das Medium im CD/DVD-Laufwerk kann nicht gelesen werden.</translation>
    </message>
    <message>
        <source>WARNING: As a result of this operation ALL DATA on the flash memory media will be ERASED.
Click 'OK' if you agree or 'Cancel' if you do not.</source>
        <translation>WARNUNG: Bei diesem Vorgang werden ALLE DATEN auf dem Flash-Speichermedium GELÖSCHT.
Klicken Sie auf 'OK', wenn Sie einverstanden sind, sonst auf 'Abbrechen'.</translation>
    </message>
    <message>
        <source>Floppy disk %1 of %2</source>
        <translation>Diskette %1 von %2</translation>
    </message>
    <message>
        <source>Are you sure you want to cancel?</source>
        <translation>Möchten Sie wirklich abbrechen?</translation>
    </message>
    <message>
        <source>CD/DVD Images (*.iso)</source>
        <translation>CD/DVD-Abbilder (*.iso)</translation>
    </message>
    <message>
        <source>All Files (*.*)</source>
        <translation>Alle Dateien (*.*)</translation>
    </message>
    <message>
        <source>Floppy Disk Images (*.img)</source>
        <translation>Diskettenabbilder (*.img)</translation>
    </message>
    <message>
        <source>Specify a file for the list</source>
        <translation>Datei für die Liste angeben</translation>
    </message>
    <message>
        <source>XML files (*.xml)</source>
        <translation>XML-Dateien (*.xml)</translation>
    </message>
    <message>
        <source>Open file with the list</source>
        <translation>Datei mit der Liste öffnen</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source> CD-R/RW</source>
        <translation> CD-R/RW</translation>
    </message>
    <message>
        <source> CD-R</source>
        <translation> CD-R</translation>
    </message>
    <message>
        <source> CD-RW</source>
        <translation> CD-RW</translation>
    </message>
    <message>
        <source> DVD±R/RW</source>
        <translation> DVD±R/RW</translation>
    </message>
    <message>
        <source> DVD-R/RW</source>
        <translation> DVD-R/RW</translation>
    </message>
    <message>
        <source> DVD-R</source>
        <translation> DVD-R</translation>
    </message>
    <message>
        <source> DVD-RW</source>
        <translation> DVD-RW</translation>
    </message>
    <message>
        <source> DVD+R/RW</source>
        <translation> DVD+R/RW</translation>
    </message>
    <message>
        <source> DVD+R</source>
        <translation> DVD+R</translation>
    </message>
    <message>
        <source> DVD+RW</source>
        <translation> DVD+RW</translation>
    </message>
    <message>
        <source> DVD-RAM</source>
        <translation> DVD-RAM</translation>
    </message>
    <message>
        <source>Emulator</source>
        <translation>Emulator</translation>
    </message>
    <message>
        <source>CD/DVD</source>
        <translation>CD/DVD</translation>
    </message>
    <message>
        <source>3.5" Floppy Drive</source>
        <translation>3,5"-Diskettenlaufwerk</translation>
    </message>
    <message>
        <source>drive #%1 (%2 MB)</source>
        <translation>Laufwerk Nr. %1 (%2 MB)</translation>
    </message>
    <message>
        <source>The disc in the drive is not empty.
Writing to this disc will erase any existing data on it.
Do you want to proceed?</source>
        <translation>Der Datenträger im Laufwerk ist nicht leer.
Beim Schreiben auf diesen Datenträger werden alle vorhandenen Daten gelöscht.
Möchten Sie fortfahren?</translation>
    </message>
    <message>
        <source>Unable to perform the operation.</source>
        <translation>Der Vorgang kann nicht ausgeführt werden.</translation>
    </message>
    <message>
        <source>Cannot open file:
%1</source>
        <translation>Die Datei kann nicht geöffnet werden:
%1</translation>
    </message>
    <message>
        <source>Write error.</source>
        <translation>Schreibfehler.</translation>
    </message>
    <message>
        <source>No disc in drive.</source>
        <translation>Kein Datenträger im Laufwerk.</translation>
    </message>
    <message>
        <source>Not enough free space on the CD/DVD.</source>
        <translation>Nicht genügend freier Platz auf der CD/DVD.</translation>
    </message>
    <message>
        <source>Writing data to the CD/DVD...</source>
        <translation>Daten werden auf die CD/DVD geschrieben...</translation>
    </message>
    <message>
        <source>Performing final steps to make the CD/DVD ready to use...</source>
        <translation>Letzte Schritte, um die CD/DVD einsatzbereit zu machen...</translation>
    </message>
    <message>
        <source>The inserted disk is not empty.</source>
        <translation>Der eingelegte Datenträger ist nicht leer.</translation>
    </message>
    <message>
        <source>Erasing the CD/DVD...</source>
        <translation>Die CD/DVD wird gelöscht...</translation>
    </message>
    <message>
        <source>Preparing the data...</source>
        <translation>Die Daten werden vorbereitet...</translation>
    </message>
    <message>
        <source>Error getting floppy disk's information.</source>
        <translation>Fehler beim Lesen der Disketteninformationen.</translation>
    </message>
    <message>
        <source>Incompatible floppy disk type.</source>
        <translation>Inkompatibler Diskettentyp.</translation>
    </message>
    <message>
        <source>Error writing to the floppy disk.</source>
        <translation>Fehler beim Schreiben auf die Diskette.</translation>
    </message>
    <message>
        <source>Writing data to the floppy disk...</source>
        <translation>Daten werden auf die Diskette geschrieben...</translation>
    </message>
    <message>
        <source>Locking volume...</source>
        <translation>Das Volume wird gesperrt...</translation>
    </message>
    <message>
        <source>Formatting volume...</source>
        <translation>Das Volume wird formatiert...</translation>
    </message>
    <message>
        <source>Copying files...</source>
        <translation>Dateien werden kopiert...</translation>
    </message>
    <message>
        <source>Changing drive layout...</source>
        <translation>Die Laufwerksaufteilung wird geändert...</translation>
    </message>
    <message>
        <source>Creating a bootable flash memory media...</source>
        <translation>Ein bootfähiges Flash-Speichermedium wird erstellt...</translation>
    </message>
    <message>
        <source>Bootable flash creation has failed.</source>
        <translation>Das bootfähige Flash-Speichermedium konnte nicht erstellt werden.</translation>
    </message>
    <message>
        <source>File</source>
        <translation>Datei</translation>
    </message>
    <message>
        <source>Symbolic Link</source>
        <translation>Symbolische Verknüpfung</translation>
    </message>
    <message>
        <source>Special</source>
        <translation>Spezialdatei</translation>
    </message>
    <message>
        <source>Drive</source>
        <translation>Laufwerk</translation>
    </message>
    <message>
        <source>Directory</source>
        <translation>Ordner</translation>
    </message>
    <message>
        <source>This file is too large and will not be added:
</source>
        <translation>Diese Datei ist zu groß und wird nicht hinzugefügt:
</translation>
    </message>
    <message>
        <source>Cannot write file:
</source>
        <translation>Die Datei kann nicht geschrieben werden:
</translation>
    </message>
    <message>
        <source>Cannot open file:
</source>
        <translation>Die Datei kann nicht geöffnet werden:
</translation>
    </message>
    <message>
        <source>Incorrect file format.</source>
        <translation>Falsches Dateiformat.</translation>
    </message>
</context>
<context>
    <name>QWizard</name>
    <message>
        <source>&lt; &amp;Back</source>
        <translation>&lt; &amp;Zurück</translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation>&amp;Weiter &gt;</translation>
    </message>
    <message>
        <source>&amp;Finish</source>
        <translation>&amp;Fertig stellen</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
<context>
    <name>prjWizard</name>
    <message>
        <source>Medbrin Wizard</source>
        <translation>Medbrin-Assistent</translation>
    </message>
    <message>
        <source>Welcome</source>
        <translation>Willkommen</translation>
    </message>
    <message>
        <source>&lt;h2&gt;Welcome to the Medbrin Wizard&lt;/h2&gt;This wizard makes bootable recovery media: a CD/DVD, floppy disks or a USB flash disk.</source>
        <translation>&lt;h2&gt;Willkommen beim Medbrin-Assistenten&lt;/h2&gt;Dieser Assistent erstellt bootfähige Wiederherstellungsmedien: eine CD/DVD, Disketten oder ein USB-Flash-Laufwerk.</translation>
    </message>
    <message>
        <source>Choose the Medium</source>
        <translation>Medium wählen</translation>
    </message>
    <message>
        <source>&amp;CD/DVD</source>
        <translation>&amp;CD/DVD</translation>
    </message>
    <message>
        <source>&amp;Floppy disks</source>
        <translation>&amp;Disketten</translation>
    </message>
    <message>
        <source>Floppy disks hold the recovery programs on several disks.</source>
        <translation>Auf Disketten verteilen sich die Wiederherstellungsprogramme auf mehrere Disketten.</translation>
    </message>
    <message>
        <source>&amp;USB flash memory media</source>
        <translation>&amp;USB-Flash-Speichermedium</translation>
    </message>
    <message>
        <source>Choose the Image</source>
        <translation>Abbild wählen</translation>
    </message>
    <message>
        <source>The &amp;recovery image</source>
        <translation>Das &amp;Wiederherstellungsabbild</translation>
    </message>
    <message>
        <source>The recovery image with &amp;my own files</source>
        <translation>Das Wiederherstellungsabbild mit &amp;eigenen Dateien</translation>
    </message>
    <message>
        <source>An image &amp;file</source>
        <translation>Eine Abbild&amp;datei</translation>
    </message>
    <message>
        <source>B&amp;rowse...</source>
        <translation>D&amp;urchsuchen...</translation>
    </message>
    <message>
        <source>The disc in a &amp;drive</source>
        <translation>Der Datenträger in einem &amp;Laufwerk</translation>
    </message>
    <message>
        <source>Choose the Floppy Image</source>
        <translation>Diskettenabbild wählen</translation>
    </message>
    <message>
        <source>The &amp;recovery floppy disks</source>
        <translation>Die &amp;Wiederherstellungsdisketten</translation>
    </message>
    <message>
        <source>A floppy &amp;image file</source>
        <translation>Eine Disketten&amp;abbilddatei</translation>
    </message>
    <message>
        <source>Add Your Own Files</source>
        <translation>Eigene Dateien hinzufügen</translation>
    </message>
    <message>
        <source>Volume label:</source>
        <translation>Volumebezeichnung:</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Typ</translation>
    </message>
    <message>
        <source>&amp;Add</source>
        <translation>&amp;Hinzufügen</translation>
    </message>
    <message>
        <source>&amp;Remove</source>
        <translation>&amp;Entfernen</translation>
    </message>
    <message>
        <source>Path</source>
        <translation>Pfad</translation>
    </message>
    <message>
        <source>&amp;Save List...</source>
        <translation>Liste &amp;speichern...</translation>
    </message>
    <message>
        <source>&amp;Load List...</source>
        <translation>Liste &amp;laden...</translation>
    </message>
    <message>
        <source>Choose the Destination</source>
        <translation>Ziel wählen</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Gerät</translation>
    </message>
    <message>
        <source>Burn Options</source>
        <translation>Brennoptionen</translation>
    </message>
    <message>
        <source>Maximum</source>
        <translation>Maximum</translation>
    </message>
    <message>
        <source>Minimum</source>
        <translation>Minimum</translation>
    </message>
    <message>
        <source>&amp;Eject the disc when done</source>
        <translation>Datenträger nach Abschluss a&amp;uswerfen</translation>
    </message>
    <message>
        <source>Insert a Disc</source>
        <translation>Datenträger einlegen</translation>
    </message>
    <message>
        <source>Insert a blank or rewritable disc into the drive, then click Next.</source>
        <translation>Legen Sie einen leeren oder wiederbeschreibbaren Datenträger in das Laufwerk ein und klicken Sie dann auf Weiter.</translation>
    </message>
    <message>
        <source>Insert a Floppy Disk</source>
        <translation>Diskette einlegen</translation>
    </message>
    <message>
        <source>Insert a floppy disk, then click Next. Everything on it will be overwritten.</source>
        <translation>Legen Sie eine Diskette ein und klicken Sie dann auf Weiter. Ihr gesamter Inhalt wird überschrieben.</translation>
    </message>
    <message>
        <source>Making the Media</source>
        <translation>Medium wird erstellt</translation>
    </message>
    <message>
        <source>Failure</source>
        <translation>Fehlschlag</translation>
    </message>
    <message>
        <source>The media could not be made: %s</source>
        <translation>Das Medium konnte nicht erstellt werden: %s</translation>
    </message>
    <message>
        <source>Completion</source>
        <translation>Abschluss</translation>
    </message>
    <message>
        <source>&lt;h2&gt;The media is ready&lt;/h2&gt;</source>
        <translation>&lt;h2&gt;Das Medium ist fertig&lt;/h2&gt;</translation>
    </message>
</context>
</TS>
