/*
 * Serves Axis 1.4 (its AxisServlet) from Jetty 9 embedded, on 127.0.0.1, as
 * the contract's own stack is deployed: the servlet under /axis, so that a
 * service named Tamrel answers at /axis/Tamrel.
 *
 *   java AxisJetty WEBROOT [PORT]
 *
 * WEBROOT holds WEB-INF/server-config.wsdd (the deployed services). PORT 0
 * or none takes a free port; the port taken is printed on standard output,
 * one line, once the server listens.
 */

import java.net.InetSocketAddress;
import org.apache.axis.transport.http.AxisServlet;
import org.eclipse.jetty.server.Server;
import org.eclipse.jetty.server.ServerConnector;
import org.eclipse.jetty.servlet.ServletContextHandler;
import org.eclipse.jetty.servlet.ServletHolder;

public class AxisJetty {
	public static void main(String[] args) throws Exception {
		if (args.length < 1 || args.length > 2) {
			System.err.println("usage: java AxisJetty WEBROOT [PORT]");
			System.exit(2);
		}
		int port = args.length > 1 ? Integer.parseInt(args[1]) : 0;
		Server server = new Server(new InetSocketAddress("127.0.0.1", port));
		ServletContextHandler context = new ServletContextHandler(ServletContextHandler.NO_SESSIONS);
		context.setContextPath("/axis");
		context.setResourceBase(args[0]);
		ServletHolder axis = new ServletHolder("AxisServlet", new AxisServlet());
		axis.setInitOrder(1); /* deploy at start, not on the first request */
		context.addServlet(axis, "/*");
		server.setHandler(context);
		server.start();
		System.out.println(((ServerConnector)server.getConnectors()[0]).getLocalPort());
		System.out.flush();
		server.join();
	}
}
