<?xml version="1.0" encoding="UTF-8"?>
<!-- Maps a client certificate issued by the organisation's CA to the registry user whose uid
     is the certificate's SubjectCN; any other issuer maps to no one. The CN goes into the
     filter through certmap:ldap-filter-escape. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:stsuuser="urn:orvane:names:ONEXO:1.0:stsuuser"
    xmlns:certmap="urn:orvane:names:certmap">
  <xsl:output method="text"/>
  <xsl:template match="/">
    <xsl:variable name="cn" select="//stsuuser:Attribute[@name='SubjectCN'][1]/stsuuser:Value"/>
    <xsl:choose>
      <xsl:when test="contains(//stsuuser:Attribute[@name='IssuerDN']/stsuuser:Value, 'O=Example') and string($cn) != ''">!userreg base='o=example' attr 'DN' !(&amp;(objectClass=person)(uid=<xsl:value-of select="certmap:ldap-filter-escape($cn)"/>))!</xsl:when>
      <xsl:otherwise>!no-matching-rule!</xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
