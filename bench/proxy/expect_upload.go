// Go's net/http uploading with Expect: 100-continue, for the benchmarks.
// Usage: expect_upload URL FILE [PROXY_PORT]: one warm-up upload of 1 KiB to URL/warm, then the file
// to URL, through the proxy at PROXY_PORT if given, waiting up to a second for the 100 (as curl
// does); prints the second one's seconds.
package main

import (
	"bytes"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"time"
)

func upload(client *http.Client, target string, body []byte) {
	request, err := http.NewRequest("POST", target, bytes.NewReader(body))
	if err != nil {
		panic(err)
	}
	request.Header.Set("Expect", "100-continue")
	response, err := client.Do(request)
	if err != nil {
		panic(err)
	}
	defer response.Body.Close()
	io.Copy(io.Discard, response.Body)
	if response.StatusCode != 200 {
		panic(fmt.Sprintf("status %d", response.StatusCode))
	}
}

func main() {
	transport := &http.Transport{ExpectContinueTimeout: time.Second}
	if len(os.Args) > 3 {
		proxy, _ := url.Parse("http://127.0.0.1:" + os.Args[3])
		transport.Proxy = http.ProxyURL(proxy)
	}
	client := &http.Client{Transport: transport, Timeout: 30 * time.Second}
	upload(client, os.Args[1]+"/warm", make([]byte, 1024))
	body, err := os.ReadFile(os.Args[2])
	if err != nil {
		panic(err)
	}
	start := time.Now()
	upload(client, os.Args[1], body)
	fmt.Printf("%.4f\n", time.Since(start).Seconds())
}
