<?xml version="1.0" encoding="UTF-8"?>
<!-- Maps a client certificate issued by the organisation's CA (an issuer one of whose
     organisations is "Example", that value whole) to the registry user whose uid is the
     certificate's SubjectCN; any other issuer maps to no one. The organisations come one
     element each, unescaped, so that neither a longer name ("Examples") nor "O=Example"
     inside another value of the issuer's DN passes. The CN goes into the filter through
     certmap:ldap-filter-escape. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:stsuuser="urn:orvane:names:ONEXO:1.0:stsuuser"
    xmlns:certmap="urn:orvane:names:certmap">
  <xsl:output method="text"/>
  <xsl:template match="/">
    <xsl:variable name="cn" select="//stsuuser:Attribute[@name='SubjectCN'][1]/stsuuser:Value"/>
    <xsl:choose>
      <xsl:when test="//stsuuser:Attribute[@name='IssuerOrganization']/stsuuser:Value = 'Example' and string($cn) != ''">!userreg base='o=example' attr 'DN' !(&amp;(objectClass=person)(uid=<xsl:value-of select="certmap:ldap-filter-escape($cn)"/>))!</xsl:when>
      <xsl:otherwise>!no-matching-rule!</xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
