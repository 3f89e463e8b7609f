/*
 * The agent's hooks on the SOAP runtime, kept in one plugin per SOAP context.
 *
 * The runtime's initialisation and its reset (soap_done) put its own connect
 * and HTTP routines back into the context's hooks and drop every plugin; so
 * each call first runs transport_install, which registers the plugin when it
 * is missing and stores the project's hooks again. No call can bypass them.
 *
 * The plugin also owns the name of the interface to bind (-n): soap_done and
 * soap_free release it with the plugin, and soap_copy copies it.
 */
#include "soapH.h"
#include "transport.h"

#include <stdlib.h>
#include <string.h>

static const char transport_id[] = "agent-transport";

struct transport {
	char *device;		/* interface to bind, or NULL */
	int interface_failed;	/* the last connect could not use it */
};

static void transport_delete(struct soap *soap, struct soap_plugin *p)
{
	struct transport *t = (struct transport *)p->data;
	(void)soap;
	free(t->device);
	free(t);
}

/* A copied context (soap_copy) gets a name of its own. Without a copy
 * routine the runtime lets the copy share the original's data, which the
 * original's soap_free then releases under the copy. */
static int transport_copy(struct soap *soap, struct soap_plugin *dst, struct soap_plugin *src)
{
	const struct transport *from = (const struct transport *)src->data;
	struct transport *t = (struct transport *)calloc(1, sizeof(struct transport));

	(void)soap;
	if (!t)
		return SOAP_EOM;
	*t = *from;
	if (from->device && !(t->device = strdup(from->device))) {
		free(t);
		return SOAP_EOM;
	}
	dst->data = t;
	return SOAP_OK;
}

static int transport_create(struct soap *soap, struct soap_plugin *p, void *arg)
{
	(void)soap;
	(void)arg;
	p->data = calloc(1, sizeof(struct transport));
	if (!p->data)
		return SOAP_EOM;
	p->id = transport_id;
	p->fcopy = transport_copy;
	p->fdelete = transport_delete;
	return SOAP_OK;
}

static struct transport *transport_of(struct soap *soap)
{
	return (struct transport *)soap_lookup_plugin(soap, transport_id);
}

/* Registers the plugin when it is missing and stores the project's hooks.
 * Run at the start of every call, it also forgets an earlier call's
 * interface failure: a call that fails before it connects (a request nested
 * too deeply, say) must not inherit it. Returns 0, or the runtime's error
 * code (out of memory). */
int transport_install(struct soap *soap)
{
	if (!transport_of(soap) && soap_register_plugin(soap, transport_create))
		return soap->error;
	transport_clear_interface_failure(soap);
	soap->fopen = tcp_connect;
	return wire_install(soap);
}

/* A new SOAP context with the project's hooks, or NULL when memory ran out. */
struct soap *transport_new(void)
{
	struct soap *soap = soap_new();

	if (soap && transport_install(soap)) {
		soap_free(soap);
		return NULL;
	}
	return soap;
}

/* Names the interface whose address every stream socket is bound to, in place
 * of any earlier name. Returns 0, or SOAP_EOM. */
int transport_set_device(struct soap *soap, const char *name)
{
	struct transport *t;
	char *copy;

	if (transport_install(soap))
		return soap->error;
	t = transport_of(soap);
	copy = strdup(name);
	if (!copy)
		return soap->error = SOAP_EOM;
	free(t->device);
	t->device = copy;
	return SOAP_OK;
}

/* The named interface, or NULL. */
const char *transport_device(struct soap *soap)
{
	struct transport *t = transport_of(soap);
	return t ? t->device : NULL;
}

void transport_note_interface_failure(struct soap *soap)
{
	struct transport *t = transport_of(soap);
	if (t)
		t->interface_failed = 1;
}

void transport_clear_interface_failure(struct soap *soap)
{
	struct transport *t = transport_of(soap);
	if (t)
		t->interface_failed = 0;
}

/* Whether a call's error code means that the named interface could not be
 * used. The runtime uses the same number for an answer nested too deeply,
 * so the code alone does not tell. */
int transport_interface_failed(struct soap *soap, int code)
{
	struct transport *t = transport_of(soap);
	return code == INTERFACE_ERROR && t && t->interface_failed;
}
