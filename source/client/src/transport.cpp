/*
 * The agent's hooks on the SOAP runtime, and its state per SOAP context in one
 * plugin.
 *
 * The runtime's initialisation and its reset (soap_done) put its own connect
 * and HTTP routines back into the context's hooks and drop every plugin; so
 * each call first runs transport_install, which registers the plugin when it
 * is missing and stores the project's hooks again. No call can bypass them.
 *
 * The plugin owns what it points to (the name of the interface to bind, -n,
 * and the namespaces learned from answers): soap_done and soap_free release
 * it with the plugin, and soap_copy gives the copy its own.
 */
#include "soapH.h"
#include "transport.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static const char plugin_id[] = "agent";

/* Forgets the namespaces learned from answers. */
void forget_learned(struct agent_state *s)
{
	for (size_t i = 0; s->learned && i < s->rows; i++)
		free(s->learned[i]);
	free(s->learned);
	s->learned = NULL;
	s->rows = 0;
}

static void plugin_delete(struct soap *soap, struct soap_plugin *p)
{
	struct agent_state *s = (struct agent_state *)p->data;

	(void)soap;
	free(s->device);
	forget_learned(s);
	free(s);
}

/* A copied context (soap_copy) gets a state of its own. Without a copy
 * routine the runtime lets the copy share the original's data, which the
 * original's soap_free then releases under the copy. A call in progress is
 * not copied: the copy's next call starts afresh. Returns 0, or SOAP_EOM. */
static int plugin_copy(struct soap *soap, struct soap_plugin *dst, struct soap_plugin *src)
{
	const struct agent_state *from = (const struct agent_state *)src->data;
	struct agent_state *s = (struct agent_state *)malloc(sizeof(struct agent_state));
	int failed = 0;

	(void)soap;
	if (!s)
		return SOAP_EOM;
	*s = *from;
	s->bare_return = NULL;
	s->bare_taken = 0;
	s->bare_text = NULL;
	s->request_url = NULL;
	s->device = NULL;
	s->learned = NULL;
	s->rows = 0;
	s->known = { NULL, 0 };
	if (from->device && !(s->device = strdup(from->device)))
		failed = 1;
	if (from->learned && !failed) {
		s->learned = (char **)calloc(from->rows, sizeof(char *));
		s->rows = s->learned ? from->rows : 0;
		failed = !s->learned;
		for (size_t i = 0; i < s->rows && !failed; i++)
			if (from->learned[i] && !(s->learned[i] = strdup(from->learned[i])))
				failed = 1;
	}
	if (failed) {
		free(s->device);
		forget_learned(s);
		free(s);
		return SOAP_EOM;
	}
	dst->data = s;
	return SOAP_OK;
}

static int plugin_create(struct soap *soap, struct soap_plugin *p, void *arg)
{
	struct agent_state *s = (struct agent_state *)calloc(1, sizeof(struct agent_state));

	(void)arg;
	if (!s)
		return SOAP_EOM;
	s->http_parse = soap->fparse;
	s->runtime_post = soap->fpost;
	s->runtime_send = soap->fsend;
	s->runtime_recv = soap->frecv;
	p->id = plugin_id;
	p->data = s;
	p->fcopy = plugin_copy;
	p->fdelete = plugin_delete;
	return SOAP_OK;
}

/* The agent's state of soap, or NULL while the plugin is missing. */
struct agent_state *agent_state_of(struct soap *soap)
{
	return (struct agent_state *)soap_lookup_plugin(soap, plugin_id);
}

/* Registers the plugin when it is missing and stores the project's hooks.
 * Run at the start of every call, it also forgets an earlier call's
 * interface failure and bounds: a call that fails before it connects (a
 * request nested too deeply, say) must not inherit them. Returns 0, or the
 * runtime's error code (out of memory). */
int transport_install(struct soap *soap)
{
	if (!agent_state_of(soap) && soap_register_plugin(soap, plugin_create))
		return soap->error;
	transport_clear_interface_failure(soap);
	reset_bounds(agent_state_of(soap));
	soap->fopen = tcp_connect;
	/* The hooks found in place (the runtime's, or a test's) go on below
	 * the bounds. */
	if (soap->fsend != bounded_send) {
		agent_state_of(soap)->runtime_send = soap->fsend;
		soap->fsend = bounded_send;
	}
	if (soap->frecv != bounded_recv) {
		agent_state_of(soap)->runtime_recv = soap->frecv;
		soap->frecv = bounded_recv;
	}
	soap->fpost = post_request;
	soap->fposthdr = post_header;
	soap->fparse = parse_http;
	/* A service that closes while a large request is still going out must
	 * end the call with a report, not the process with SIGPIPE. */
	soap->socket_flags |= MSG_NOSIGNAL;
	soap->fseterror = fault_texts;
	return SOAP_OK;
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
	struct agent_state *s;
	char *copy;

	if (transport_install(soap))
		return soap->error;
	s = agent_state_of(soap);
	copy = strdup(name);
	if (!copy)
		return soap->error = SOAP_EOM;
	free(s->device);
	s->device = copy;
	return SOAP_OK;
}

/* Tells write_text the escaped length of text, which it then needs not
 * count in the calls on soap until another text, or none (NULL), is
 * named; the text must not change meanwhile. */
void transport_know_text(struct soap *soap, const char *text, size_t length)
{
	struct agent_state *s = agent_state_of(soap);

	if (s)
		s->known = { text, length };
}

/* The text whose escaped length the calls on soap know, or NULL
 * (contract.h). */
const struct known_text *known_text_of(struct soap *soap)
{
	struct agent_state *s = agent_state_of(soap);

	return s && s->known.text ? &s->known : NULL;
}

/* The named interface, or NULL. */
const char *transport_device(struct soap *soap)
{
	struct agent_state *s = agent_state_of(soap);
	return s ? s->device : NULL;
}

void transport_note_interface_failure(struct soap *soap)
{
	struct agent_state *s = agent_state_of(soap);
	if (s)
		s->interface_failed = 1;
}

void transport_clear_interface_failure(struct soap *soap)
{
	struct agent_state *s = agent_state_of(soap);
	if (s)
		s->interface_failed = 0;
}

/* Whether a call's error code means that the named interface could not be
 * used. The runtime uses the same number for an answer nested too deeply,
 * so the code alone does not tell. */
int transport_interface_failed(struct soap *soap, int code)
{
	struct agent_state *s = agent_state_of(soap);
	return code == INTERFACE_ERROR && s && s->interface_failed;
}
