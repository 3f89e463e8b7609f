/*
 * The agent's set-up of the SOAP runtime: the connect step with interface
 * binding, the HTTP head, the reading of answers and the fault report.
 */
#ifndef TRANSPORT_H
#define TRANSPORT_H

#include <stdio.h>
#include <time.h>

struct soap;
struct ifreq;
struct sockaddr;

/* Error code of a connect step that could not use the named interface. */
enum { INTERFACE_ERROR = 50 };

/* Default endpoint of a call made without one; the host is a build setting. */
#ifndef DEFAULT_SERVICE_HOST
#define DEFAULT_SERVICE_HOST "localhost"
#endif
#define DEFAULT_ENDPOINT "http://" DEFAULT_SERVICE_HOST ":8888/axis/Tamrel"

/* transport.cpp */
struct soap *transport_new(void);
int transport_install(struct soap *soap);
int transport_set_device(struct soap *soap, const char *name);
const char *transport_device(struct soap *soap);
void transport_note_interface_failure(struct soap *soap);
void transport_clear_interface_failure(struct soap *soap);
int transport_interface_failed(struct soap *soap, int code);

/* connect.cpp */
int tcp_connect(struct soap *soap, const char *endpoint, const char *host, int port);
struct connect_syscalls {
	int (*socket)(int, int, int);
	int (*interface_address)(int, struct ifreq *);
	int (*bind)(int, const struct sockaddr *, unsigned int);
	int (*setsockopt)(int, int, int, const void *, unsigned int);
	int (*connect)(int, const struct sockaddr *, unsigned int);
	int (*getsockopt)(int, int, int, void *, unsigned int *);
	int (*wait_writable)(int, const struct timespec *);
};
extern struct connect_syscalls connect_syscalls;

/* wire.cpp */
int wire_install(struct soap *soap);
int post_header(struct soap *soap, const char *key, const char *value);
int check_endpoints(struct soap *soap, const char *endpoints);
void begin_message(struct soap *soap);
int envelope_end_out(struct soap *soap);
int read_answer_head(struct soap *soap);
int read_envelope(struct soap *soap);
void expect_return_element(struct soap *soap, const char *name);
int prefixed_return(struct soap *soap, char **text);
int get_independent(struct soap *soap);
int recv_fault(struct soap *soap, int code);
void keep_learned_namespaces(struct soap *soap);
void print_fault(struct soap *soap, FILE *fd);

/* text.cpp */
int write_text(struct soap *soap, const char *s);

#endif
