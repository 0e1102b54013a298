<?xml version="1.0" encoding="UTF-8"?>
<!-- The wipe report as it is printed. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template match="/wipereport">
    <html><body>
      <h2>Wipe report</h2>
      <table cellspacing="2">
        <tr><td><b>Hard disk:</b></td><td><xsl:value-of select="hddinfo/name"/> (<xsl:value-of select="hddinfo/capasity"/>)</td></tr>
        <tr><td><b>Serial number:</b></td><td><xsl:value-of select="hddinfo/serial"/></td></tr>
        <tr><td><b>Object:</b></td><td><xsl:value-of select="operation/object"/>
          <xsl:if test="operation/object/@onlyFreeSpace = '1'"> (free space only)</xsl:if></td></tr>
        <tr><td><b>Started:</b></td><td><xsl:value-of select="operation/starttime"/></td></tr>
        <tr><td><b>Finished:</b></td><td><xsl:value-of select="operation/finishtime"/></td></tr>
        <tr><td><b>Method:</b></td><td><xsl:value-of select="algorithm/name"/></td></tr>
        <tr><td><b>Erase passes:</b></td><td><xsl:value-of select="algorithm/writepass"/></td></tr>
        <tr><td><b>Verify passes:</b></td><td><xsl:value-of select="algorithm/verifypass"/> (<xsl:value-of select="algorithm/verifyPercent"/>%)</td></tr>
        <tr><td><b>Bad blocks:</b></td><td><xsl:value-of select="badblocks/count"/></td></tr>
      </table>
      <xsl:if test="badblocks/list">
        <p><b>Bad sectors:</b>
          <xsl:for-each select="badblocks/list/badblock"><xsl:text> </xsl:text><xsl:value-of select="."/></xsl:for-each></p>
      </xsl:if>
      <xsl:for-each select="sectors/sector">
        <p><b>Sector <xsl:value-of select="@address"/>:</b></p>
        <pre><xsl:for-each select="byte"><xsl:value-of select="."/><xsl:choose>
          <xsl:when test="position() mod 16 = 0"><xsl:text>&#10;</xsl:text></xsl:when>
          <xsl:otherwise><xsl:text> </xsl:text></xsl:otherwise></xsl:choose></xsl:for-each></pre>
      </xsl:for-each>
    </body></html>
  </xsl:template>
</xsl:stylesheet>
