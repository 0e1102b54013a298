<?xml version="1.0" encoding="UTF-8"?>
<!-- The defragmentation report saved as plain text. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:template name="line">
    <xsl:param name="name"/>
    <xsl:param name="value"/>
    <xsl:value-of select="concat($name, ': ', $value, '&#10;')"/>
  </xsl:template>
  <xsl:template match="/Root">
    <xsl:variable name="v" select="VolumeInfo"/>
    <xsl:value-of select="concat('Volume ', $v/Label, ' ', $v/Drive, '&#10;&#10;')"/>
    <xsl:call-template name="line"><xsl:with-param name="name">Volume size</xsl:with-param><xsl:with-param name="value" select="$v/VolumeSize"/></xsl:call-template>
    <xsl:call-template name="line"><xsl:with-param name="name">Cluster size</xsl:with-param><xsl:with-param name="value" select="$v/ClusterSize"/></xsl:call-template>
    <xsl:call-template name="line"><xsl:with-param name="name">Used space</xsl:with-param><xsl:with-param name="value" select="$v/UsedSpace"/></xsl:call-template>
    <xsl:call-template name="line"><xsl:with-param name="name">Free space</xsl:with-param><xsl:with-param name="value" select="$v/FreeSpace"/></xsl:call-template>
    <xsl:if test="$v/FreeSpaceFragmentation">
      <xsl:call-template name="line"><xsl:with-param name="name">Free space fragmentation</xsl:with-param><xsl:with-param name="value" select="concat($v/FreeSpaceFragmentation, ' %')"/></xsl:call-template>
    </xsl:if>
    <xsl:call-template name="line"><xsl:with-param name="name">Largest free block</xsl:with-param><xsl:with-param name="value" select="$v/BiggestFreeBlock"/></xsl:call-template>
    <xsl:call-template name="line"><xsl:with-param name="name">Bad space</xsl:with-param><xsl:with-param name="value" select="$v/BadSpace"/></xsl:call-template>
    <xsl:call-template name="line"><xsl:with-param name="name">Files</xsl:with-param><xsl:with-param name="value" select="FilesInfo/FilesTotal"/></xsl:call-template>
    <xsl:call-template name="line"><xsl:with-param name="name">Fragmented files</xsl:with-param><xsl:with-param name="value" select="FilesInfo/FilesFragmented"/></xsl:call-template>
    <xsl:call-template name="line"><xsl:with-param name="name">Folders</xsl:with-param><xsl:with-param name="value" select="FilesInfo/FoldersTotal"/></xsl:call-template>
    <xsl:call-template name="line"><xsl:with-param name="name">Fragmented folders</xsl:with-param><xsl:with-param name="value" select="FilesInfo/FoldersFragmented"/></xsl:call-template>
    <xsl:call-template name="line"><xsl:with-param name="name">MFT size</xsl:with-param><xsl:with-param name="value" select="MFTInfo/MFTSize"/></xsl:call-template>
    <xsl:call-template name="line"><xsl:with-param name="name">Used MFT records</xsl:with-param><xsl:with-param name="value" select="MFTInfo/UsedMFTRecords"/></xsl:call-template>
    <xsl:call-template name="line"><xsl:with-param name="name">MFT fragments</xsl:with-param><xsl:with-param name="value" select="MFTInfo/MFTFragments"/></xsl:call-template>
    <xsl:if test="GeneralInfo/Duration">
      <xsl:call-template name="line"><xsl:with-param name="name">Duration</xsl:with-param><xsl:with-param name="value" select="GeneralInfo/Duration"/></xsl:call-template>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
