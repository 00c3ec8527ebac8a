<?xml version="1.0" encoding="UTF-8"?>
<!-- Maps a client certificate to the one registry user whose mail attribute is the
     certificate's e-mail address (the subject's, else the first alternative one). Every
     certificate value put into the filter goes through certmap:ldap-filter-escape. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:stsuuser="urn:orvane:names:ONEXO:1.0:stsuuser"
    xmlns:certmap="urn:orvane:names:certmap">
  <xsl:output method="text"/>
  <xsl:template match="/">
    <xsl:variable name="subject"
        select="//stsuuser:Attribute[@name='SubjectEmail']/stsuuser:Value"/>
    <xsl:variable name="alternative"
        select="//stsuuser:Attribute[@name='AlternativeEmail'][1]/stsuuser:Value"/>
    <xsl:choose>
      <xsl:when test="string($subject) != ''">!userreg base='o=example' attr 'uid' !(mail=<xsl:value-of select="certmap:ldap-filter-escape($subject)"/>)!</xsl:when>
      <xsl:when test="string($alternative) != ''">!userreg base='o=example' attr 'uid' !(mail=<xsl:value-of select="certmap:ldap-filter-escape($alternative)"/>)!</xsl:when>
      <xsl:otherwise>!no-matching-rule!</xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
