/*
 * The web view: read-only pages of the inventory, answered to a GET on the
 * service's own port when it runs with --web.
 */
#ifndef WEB_H
#define WEB_H

struct soap;
struct store;
struct users;

/* What the pages read; set once, before the service serves. */
struct web_view {
	struct store *store;
	struct users *users;		/* or NULL: no login asked */
	long long stale_after;		/* ms: a machine not seen for longer stands out */
	int refuse_plain_logins;	/* with users: logins only over TLS through a trusted proxy,
					 * or from loopback */
};

/* Answers the GET on soap (its path soap->path) from the client at peer,
 * which reached a trusted proxy over TLS when tls is 1, with a page of the
 * view arg (a struct web_view). Returns SOAP_OK once it has sent the
 * answer, else the runtime's error. */
int web_get(struct soap *soap, const char *peer, int tls, void *arg);

#endif
