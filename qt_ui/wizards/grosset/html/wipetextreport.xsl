<?xml version="1.0" encoding="UTF-8"?>
<!-- The wipe report as a text log file. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:template match="/wipereport">
    <xsl:text>Wipe report&#10;&#10;Hard disk: </xsl:text><xsl:value-of select="hddinfo/name"/>
    <xsl:text>&#10;Serial number: </xsl:text><xsl:value-of select="hddinfo/serial"/>
    <xsl:text>&#10;Capacity: </xsl:text><xsl:value-of select="hddinfo/capasity"/>
    <xsl:text>&#10;Object: </xsl:text><xsl:value-of select="operation/object"/>
    <xsl:if test="operation/object/@onlyFreeSpace = '1'"><xsl:text> (free space only)</xsl:text></xsl:if>
    <xsl:text>&#10;Started: </xsl:text><xsl:value-of select="operation/starttime"/>
    <xsl:text>&#10;Finished: </xsl:text><xsl:value-of select="operation/finishtime"/>
    <xsl:text>&#10;Method: </xsl:text><xsl:value-of select="algorithm/name"/>
    <xsl:text>&#10;Description: </xsl:text><xsl:value-of select="algorithm/description"/>
    <xsl:text>&#10;Erase passes: </xsl:text><xsl:value-of select="algorithm/writepass"/>
    <xsl:text>&#10;Verify passes: </xsl:text><xsl:value-of select="algorithm/verifypass"/>
    <xsl:text>&#10;Verified sectors: </xsl:text><xsl:value-of select="algorithm/verifyPercent"/><xsl:text>%</xsl:text>
    <xsl:text>&#10;Bad blocks: </xsl:text><xsl:value-of select="badblocks/count"/>
    <xsl:for-each select="badblocks/list/badblock"><xsl:text>&#10;  bad sector </xsl:text><xsl:value-of select="."/></xsl:for-each>
    <xsl:for-each select="sectors/sector">
      <xsl:text>&#10;&#10;Sector </xsl:text><xsl:value-of select="@address"/><xsl:text>:</xsl:text>
      <xsl:for-each select="byte">
        <xsl:if test="(position() - 1) mod 16 = 0"><xsl:text>&#10;</xsl:text></xsl:if>
        <xsl:value-of select="."/><xsl:text> </xsl:text>
      </xsl:for-each>
    </xsl:for-each>
    <xsl:text>&#10;</xsl:text>
  </xsl:template>
</xsl:stylesheet>
