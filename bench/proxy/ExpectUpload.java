import java.net.InetSocketAddress;
import java.net.ProxySelector;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;

// Java's own HTTP client uploading with expectContinue(true), for the benchmarks.
// Usage: java ExpectUpload URL FILE [PROXY_PORT]: one warm-up upload of 1 KiB to URL/warm, then the
// file to URL, through the proxy at PROXY_PORT if given; prints the second one's seconds. A request
// left without an answer for 5 s fails (Java waits for the 100 without a limit of its own).
public class ExpectUpload {
  public static void main(String[] args) throws Exception {
    var builder = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1);
    if (args.length > 2) builder.proxy(ProxySelector.of(new InetSocketAddress("127.0.0.1", Integer.parseInt(args[2]))));
    var client = builder.build();
    upload(client, args[0] + "/warm", new byte[1024]);
    byte[] body = Files.readAllBytes(Path.of(args[1]));
    long start = System.nanoTime();
    upload(client, args[0], body);
    System.out.printf("%.4f%n", (System.nanoTime() - start) / 1e9);
  }

  static void upload(HttpClient client, String url, byte[] body) throws Exception {
    var request = HttpRequest.newBuilder(URI.create(url)).expectContinue(true).timeout(Duration.ofSeconds(5))
                      .POST(HttpRequest.BodyPublishers.ofByteArray(body)).build();
    var response = client.send(request, HttpResponse.BodyHandlers.discarding());
    if (response.statusCode() != 200) throw new IllegalStateException("status " + response.statusCode());
  }
}
