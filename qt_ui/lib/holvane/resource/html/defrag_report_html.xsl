<?xml version="1.0" encoding="UTF-8"?>
<!-- The defragmentation report saved as an HTML page. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template name="row">
    <xsl:param name="name"/>
    <xsl:param name="value"/>
    <tr><td><xsl:value-of select="$name"/></td><td align="right"><b><xsl:value-of select="$value"/></b></td></tr>
  </xsl:template>
  <xsl:template match="/Root">
    <html><head><meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/><title>Defragmentation report</title></head><body>
      <xsl:variable name="v" select="VolumeInfo"/>
      <h3>Volume <xsl:value-of select="$v/Label"/><xsl:text> </xsl:text><xsl:value-of select="$v/Drive"/></h3>
      <table width="100%" cellspacing="2">
        <xsl:call-template name="row"><xsl:with-param name="name">Volume size</xsl:with-param><xsl:with-param name="value" select="$v/VolumeSize"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="name">Cluster size</xsl:with-param><xsl:with-param name="value" select="$v/ClusterSize"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="name">Used space</xsl:with-param><xsl:with-param name="value" select="$v/UsedSpace"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="name">Free space</xsl:with-param><xsl:with-param name="value" select="$v/FreeSpace"/></xsl:call-template>
        <xsl:if test="$v/FreeSpaceFragmentation">
          <xsl:call-template name="row"><xsl:with-param name="name">Free space fragmentation</xsl:with-param><xsl:with-param name="value" select="concat($v/FreeSpaceFragmentation, ' %')"/></xsl:call-template>
        </xsl:if>
        <xsl:call-template name="row"><xsl:with-param name="name">Largest free block</xsl:with-param><xsl:with-param name="value" select="$v/BiggestFreeBlock"/></xsl:call-template>
        <xsl:if test="$v/BadSpaceInBytes != '0'">
          <xsl:call-template name="row"><xsl:with-param name="name">Bad space</xsl:with-param><xsl:with-param name="value" select="concat($v/BadSpace, ', ', $v/BadSpaceFragments, ' fragments')"/></xsl:call-template>
        </xsl:if>
      </table>
      <h3>Files</h3>
      <table width="100%" cellspacing="2">
        <xsl:call-template name="row"><xsl:with-param name="name">Files</xsl:with-param><xsl:with-param name="value" select="FilesInfo/FilesTotal"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="name">Fragmented files</xsl:with-param><xsl:with-param name="value" select="FilesInfo/FilesFragmented"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="name">Folders</xsl:with-param><xsl:with-param name="value" select="FilesInfo/FoldersTotal"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="name">Fragmented folders</xsl:with-param><xsl:with-param name="value" select="FilesInfo/FoldersFragmented"/></xsl:call-template>
      </table>
      <h3>Master file table</h3>
      <table width="100%" cellspacing="2">
        <xsl:call-template name="row"><xsl:with-param name="name">MFT size</xsl:with-param><xsl:with-param name="value" select="MFTInfo/MFTSize"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="name">Used MFT records</xsl:with-param><xsl:with-param name="value" select="MFTInfo/UsedMFTRecords"/></xsl:call-template>
        <xsl:call-template name="row"><xsl:with-param name="name">MFT fragments</xsl:with-param><xsl:with-param name="value" select="MFTInfo/MFTFragments"/></xsl:call-template>
      </table>
      <xsl:if test="GeneralInfo/Duration">
        <p>Defragmentation took <b><xsl:value-of select="GeneralInfo/Duration"/></b>.</p>
      </xsl:if>
    </body></html>
  </xsl:template>
</xsl:stylesheet>
