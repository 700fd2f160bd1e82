// Renders a table of templates and values with Go's html/template, as the
// oracle of the template engine's escaping test. Reads a JSON array of cases
// from the file named by its argument:
//   [{"template": "<p>{{.}}</p>", "value": {"hex": "3c62"}}, ...]
// where a value is {"hex": text bytes}, {"html": trusted markup bytes},
// {"int": n}, {"bool": b}, {"list": [values]} or {"map": {key: value}}; writes one line per case: the output in hex, or
// "error" and the message.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"html/template"
	"os"
	"strings"
)

type value struct {
	Hex  *string          `json:"hex"`
	HTML *string          `json:"html"`
	Int  *int64           `json:"int"`
	Bool *bool            `json:"bool"`
	List []value          `json:"list"`
	Map  map[string]value `json:"map"`
}

type testCase struct {
	Template string `json:"template"`
	Value    value  `json:"value"`
}

func (v value) native() interface{} {
	switch {
	case v.Hex != nil:
		b, err := hex.DecodeString(*v.Hex)
		if err != nil {
			panic(err)
		}
		return string(b)
	case v.HTML != nil:
		b, err := hex.DecodeString(*v.HTML)
		if err != nil {
			panic(err)
		}
		return template.HTML(b)
	case v.Int != nil:
		return *v.Int
	case v.Bool != nil:
		return *v.Bool
	case v.Map != nil:
		m := map[string]interface{}{}
		for k, e := range v.Map {
			m[k] = e.native()
		}
		return m
	default:
		l := []interface{}{}
		for _, e := range v.List {
			l = append(l, e.native())
		}
		return l
	}
}

func main() {
	var cases []testCase
	in, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	if err := json.NewDecoder(in).Decode(&cases); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for _, c := range cases {
		t, err := template.New("t").Parse(c.Template)
		var b strings.Builder
		if err == nil {
			err = t.Execute(&b, c.Value.native())
		}
		if err != nil {
			fmt.Fprintln(out, "error", strings.ReplaceAll(err.Error(), "\n", " "))
			continue
		}
		fmt.Fprintln(out, hex.EncodeToString([]byte(b.String())))
	}
}
