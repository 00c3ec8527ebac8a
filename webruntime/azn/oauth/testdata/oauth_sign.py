"""Signs one OAuth 1.0 request three ways with oauthlib: the parameters in the Authorization
header, in the query string and in a form body. Prints tab-separated lines: "header" and the Authorization value, "query" and the URI, "body"
and the body, each followed by one line "value", name, decoded value for every OAuth parameter
that oauthlib sent in that place."""
import sys
from urllib.parse import parse_qsl, unquote, urlsplit

from oauthlib.oauth1 import (Client, SIGNATURE_HMAC, SIGNATURE_TYPE_AUTH_HEADER,
                             SIGNATURE_TYPE_BODY, SIGNATURE_TYPE_QUERY)
from oauthlib.oauth1.rfc5849.utils import parse_authorization_header

URI = "https://app.example.com/photos/list?size=original&tag=a%26b"
ARGS = dict(client_key="key&=+k\u00e9y/", client_secret="s3cret",
            resource_owner_key="tok/+=%", resource_owner_secret="tsecret",
            signature_method=SIGNATURE_HMAC, nonce="n0nce%2F", timestamp="1300000000",
            realm="Photos")


def main():
    out = []
    c = Client(signature_type=SIGNATURE_TYPE_AUTH_HEADER, **ARGS)
    _, headers, _ = c.sign(URI, "GET")
    out.append(("header", headers["Authorization"]))
    for name, value in parse_authorization_header(headers["Authorization"]):
        out.append(("value", name, unquote(value)))

    c = Client(signature_type=SIGNATURE_TYPE_QUERY, **ARGS)
    uri, _, _ = c.sign(URI, "GET")
    out.append(("query", uri))
    out += [("value", n, v) for n, v in parse_qsl(urlsplit(uri).query) if n.startswith("oauth_")]

    c = Client(signature_type=SIGNATURE_TYPE_BODY, **ARGS)
    _, _, body = c.sign(URI, "POST", body={"greeting": "hi there"},
                        headers={"Content-Type": "application/x-www-form-urlencoded"})
    out.append(("body", body))
    out += [("value", n, v) for n, v in parse_qsl(body) if n.startswith("oauth_")]
    for row in out:
        sys.stdout.write("\t".join(row) + "\n")


if __name__ == "__main__":
    main()
