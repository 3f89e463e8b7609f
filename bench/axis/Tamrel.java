/*
 * The inventory contract as a minimal Axis 1.4 service (RPC provider,
 * RPC/encoded, namespace http://DefaultNamespace; server-config.wsdd deploys
 * it under /axis/Tamrel). It stands for what the contract's own stack does
 * per upload when a service is written the plain way on it: the document is
 * parsed with the JDK's DOM parser and written to a file, and the answer is
 * "Success". No database. It is the other side of bench/axis-comparison;
 * the answers of the other operations are constants of the bench.
 *
 * A text parameter arrives as one Java character per byte of the document
 * (the agent writes each byte from 128 on as an ISO-8859-1 character), so
 * the document's own bytes are those characters taken as ISO-8859-1; the
 * parser then reads them in the encoding that the document declares.
 */

import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicLong;
import javax.xml.parsers.DocumentBuilder;
import javax.xml.parsers.DocumentBuilderFactory;
import javax.xml.parsers.ParserConfigurationException;
import org.w3c.dom.Document;
import org.xml.sax.SAXException;
import org.xml.sax.helpers.DefaultHandler;

public class Tamrel {
	/* Documents go to this many files in turn, so that a long run writes
	 * every upload without filling the disk. */
	private static final int FILES = 64;
	private static final File DIRECTORY = new File(System.getProperty("tamrel.directory", "."));
	private static final AtomicLong UPLOADS = new AtomicLong();

	/* A DOM parser per thread: a DocumentBuilder is not thread-safe. Its
	 * error handler throws instead of printing each error. */
	private static final ThreadLocal<DocumentBuilder> PARSER = ThreadLocal.withInitial(() -> {
		try {
			DocumentBuilder b = DocumentBuilderFactory.newInstance().newDocumentBuilder();
			b.setErrorHandler(new DefaultHandler());
			return b;
		} catch (ParserConfigurationException e) {
			throw new IllegalStateException(e);
		}
	});

	/* The current agent version, for OperatingSystem 0 only. */
	public String getAgentVersion(int operatingSystem) {
		return operatingSystem == 0 ? getAgentVersion() : "Invalid version";
	}

	public String getAgentVersion() {
		return "1.0.0";
	}

	/* The update link, for OperatingSystem 0 only. */
	public String getUpdateLink(int operatingSystem) {
		return operatingSystem == 0 ? getUpdateLink() : null;
	}

	public String getUpdateLink() {
		return "http://localhost/inventory-agent/latest";
	}

	/* Parses the document and writes it to a file; "Success", or what is
	 * wrong with the document. A file that cannot be written is a Fault. */
	public String setInventory(String inventory) throws IOException {
		if (inventory == null || inventory.isEmpty())
			return "Inventory document is empty";
		for (int i = 0; i < inventory.length(); i++)
			if (inventory.charAt(i) > 0xff)
				return String.format("Inventory document holds U+%04X, a character above U+00FF",
						     (int)inventory.charAt(i));
		byte[] bytes = inventory.getBytes(StandardCharsets.ISO_8859_1);
		Document document;
		try {
			document = PARSER.get().parse(new ByteArrayInputStream(bytes));
		} catch (SAXException e) {
			return "Inventory document is not well-formed XML: " + e.getMessage();
		}
		if (document.getDocumentElement() == null)
			return "Inventory document is not well-formed XML: no root element";
		long n = UPLOADS.incrementAndGet();
		try (FileOutputStream out = new FileOutputStream(new File(DIRECTORY, "upload-" + n % FILES + ".xml"))) {
			out.write(bytes);
		}
		return "Success";
	}

	/* Whether the text is eight decimal digits. */
	public boolean verifyId(String inep) {
		return inep != null && inep.matches("[0-9]{8}");
	}

	public String validateINEP(String inep) {
		if (inep == null || inep.isEmpty())
			return "INEP is empty";
		return verifyId(inep) ? "Success" : "INEP must be eight digits";
	}
}
