<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1">
<context>
    <name>QObject</name>
    <message>
        <source>&lt;LangNeutralVendorName&gt;</source>
        <translation>Vandrel Software</translation>
    </message>
    <message>
        <source>&lt;VendorShortName&gt;</source>
        <translation>Vandrel</translation>
    </message>
    <message>
        <source>&lt;CompanyHomeURL&gt;</source>
        <translation>https://www.vandrel.example/</translation>
    </message>
    <message>
        <source>&lt;SalesEmail&gt;</source>
        <translation>sales@vandrel.example</translation>
    </message>
    <message>
        <source>&lt;SalesPhone&gt;</source>
        <translation>+1 555 0100</translation>
    </message>
    <message>
        <source>&lt;SupportEmail&gt;</source>
        <translation>support@vandrel.example</translation>
    </message>
    <message>
        <source>&lt;BundleName&gt;</source>
        <translation>Vandrel Disk Suite</translation>
    </message>
    <message>
        <source>&lt;BundleShortName&gt;</source>
        <translation>Disk Suite</translation>
    </message>
    <message>
        <source>&lt;BundleVersion&gt;</source>
        <translation>1.0</translation>
    </message>
    <message>
        <source>&lt;ProductCopyright&gt;</source>
        <translation>Copyright (c) Vandrel Software</translation>
    </message>
    <message>
        <source>&lt;LangNeutralProductName&gt;</source>
        <translation>Driver Loader</translation>
    </message>
    <message>
        <source>&lt;ProductName&gt;</source>
        <translation>Vandrel Driver Loader</translation>
    </message>
    <message>
        <source>&lt;ProductShortName&gt;</source>
        <translation>Driver Loader</translation>
    </message>
    <message>
        <source>&lt;ProductVersion&gt;</source>
        <translation>1.0</translation>
    </message>
    <message>
        <source>&lt;ProductHomeURL&gt;</source>
        <translation>https://www.vandrel.example/pe/</translation>
    </message>
    <message>
        <source>&lt;ProductKBaseURL&gt;</source>
        <translation>https://www.vandrel.example/pe/kb/</translation>
    </message>
    <message>
        <source>&lt;ProductUpdatesURL&gt;</source>
        <translation>https://www.vandrel.example/pe/updates/</translation>
    </message>
</context>
</TS>
