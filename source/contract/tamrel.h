/*
 * The inventory service's contract: SOAP 1.1, RPC style, SOAP encoding, in
 * the namespace http://DefaultNamespace. soapcpp2 turns this file into the
 * message structures, their serializers and the namespace table
 * (TamrelSoapBinding.nsmap) in the build tree; the agent and the reference
 * service are both built from it.
 *
 * Every operation has an empty SOAPAction: without the method-action lines
 * the runtime would send no SOAPAction header at all.
 */

//gsoap ns1 service name:          TamrelSoapBinding
//gsoap ns1 service namespace:     http://DefaultNamespace
//gsoap ns1 service style:         rpc
//gsoap ns1 service encoding:      encoded
//gsoap ns1 service method-action: getAgentVersion ""
//gsoap ns1 service method-action: getAgentVersion_ ""
//gsoap ns1 service method-action: getUpdateLink ""
//gsoap ns1 service method-action: getUpdateLink_ ""
//gsoap ns1 service method-action: setInventory ""
//gsoap ns1 service method-action: verifyId ""
//gsoap ns1 service method-action: validateINEP ""

/*
 * Request texts travel through the project's own text serializer (text.cpp):
 * it writes the escaping that services expect of this contract, which the
 * runtime's built-in string writer does differently.
 */
extern typedef char *xsd__string;

/* xsd:boolean, written "false"/"true"; read as those words or as 0/1. */
enum xsd__boolean { xsd__boolean__false_, xsd__boolean__true_ };

int ns1__getAgentVersion(int _OperatingSystem, char **_getAgentVersionReturn);
int ns1__getAgentVersion_(char **getAgentVersionReturn);
int ns1__getUpdateLink(int _OperatingSystem, char **_getUpdateLinkReturn);
int ns1__getUpdateLink_(char **getUpdateLinkReturn);
int ns1__setInventory(xsd__string _inventory, char **_setInventoryReturn);
int ns1__verifyId(xsd__string _inep, enum xsd__boolean *_verifyIdReturn);
int ns1__validateINEP(xsd__string _inep, char **_validateINEPReturn);
